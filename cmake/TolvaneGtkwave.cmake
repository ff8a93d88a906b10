# The GTKWave view of a tolvane-batch waveform (--vcd): a save file (.gtkw)
# with every signal in a useful order, the state numbers shown by name and
# in colour through the translate filters of share/gtkwave/. GTKWave finds a
# filter only by the path the save file names (a relative one counts from
# the directory GTKWave was started in), so the view is written for the
# folder its filters lie in: once for the build tree, once at install time.
# It lists nodes CONT00 .. CONT63 (and the membership vector of every
# cluster size); GTKWave leaves out the signals a file does not have, so one
# view serves every cluster size.
#   tolvane_gtkwave_view(FILE FILTER_FOLDER)

set(TOLVANE_GTKWAVE_FILTERS protocol_state bus_guardian host_state frame_type verdict consistency_cause
    injection_area)

# CONTnn for node i.
function(tolvane_gtkwave_node i out)
  if(i LESS 10)
    set(${out} "CONT0${i}" PARENT_SCOPE)
  else()
    set(${out} "CONT${i}" PARENT_SCOPE)
  endif()
endfunction()

function(tolvane_gtkwave_view file filters)
  # Trace flags: 0x20 right-justified, 0x4 decimal, 0x8 binary, 0x400
  # signed, 0x800 text, 0x2000 a translate filter, 0x8000 analog steps.
  set(translated "@2024")
  set(bits "@28")
  set(number "@24")
  set(signed "@424")
  set(text "@820")
  set(analog "@8420")
  set(filter_index 0)
  foreach(name ${TOLVANE_GTKWAVE_FILTERS})
    math(EXPR filter_index "${filter_index} + 1")
    set(filter_${name} "^${filter_index} ${filters}/${name}.txt")
  endforeach()
  set(flags bus_guardian_error clique_error sync_error membership_failure_error medl_error blackout_error
      state_error own_slot_error mode_violation_error message_error consistency_error watchdog_error)

  set(view "[*] Tolvane: the waveform of a tolvane-batch run (--vcd)\n")
  string(APPEND view "[*] gtkwave -a THIS_FILE RUN.vcd\n")
  string(APPEND view "[size] 1600 900\n[pos] -1 -1\n[signals_width] 320\n[sst_expanded] 0\n")
  foreach(i RANGE 63)
    tolvane_gtkwave_node(${i} node)
    string(APPEND view "${translated}\n${filter_protocol_state}\n+{${node} internal_state} ${node}.internal_state[3:0]\n")
    string(APPEND view "${translated}\n${filter_protocol_state}\n+{${node} protocol_state (CNI)} ${node}.protocol_state[3:0]\n")
    string(APPEND view "${translated}\n${filter_host_state}\n+{${node} host_state} ${node}.host_state[2:0]\n")
    string(APPEND view "${bits}\n+{${node} restart} ${node}.restart\n")
    string(APPEND view "${bits}\n[color] 1\n+{${node} fall} ${node}.fall\n[color] 0\n")
    string(APPEND view "${translated}\n${filter_bus_guardian}\n+{${node} bus_guardian} ${node}.bus_guardian[2:0]\n")
    string(APPEND view "${translated}\n${filter_frame_type}\n+{${node} frame_type} ${node}.frame_type[1:0]\n")
    string(APPEND view "${number}\n+{${node} mode} ${node}.mode[4:0]\n")
    string(APPEND view "${number}\n+{${node} slot_position} ${node}.slot_position[8:0]\n")
    # The membership vector's name carries the cluster size ([0:n-1]).
    string(APPEND view "${bits}\n+{${node} membership} ${node}.membership\n")
    foreach(last RANGE ${i} 63)
      if(last GREATER 0)
        string(APPEND view "+{${node} membership} ${node}.membership[0:${last}]\n")
      endif()
    endforeach()
    string(APPEND view "${analog}\n+{${node} clock_offset} ${node}.clock_offset\n")
    string(APPEND view "${signed}\n+{${node} clock_correction} ${node}.clock_correction[31:0]\n")
    foreach(flag ${flags})
      string(APPEND view "${bits}\n[color] 1\n+{${node} ${flag}} ${node}.${flag}\n[color] 0\n")
    endforeach()
    string(APPEND view "${translated}\n${filter_consistency_cause}\n+{${node} consistency_error_cause} ${node}.consistency_error_cause[15:0]\n")
  endforeach()
  foreach(channel CH1 CH2)
    string(APPEND view "${bits}\n+{${channel} transmitting} ${channel}.transmitting\n")
    string(APPEND view "${number}\n+{${channel} sender} ${channel}.sender[5:0]\n")
    foreach(i RANGE 63)
      tolvane_gtkwave_node(${i} node)
      string(APPEND view "${translated}\n${filter_verdict}\n+{${channel} outcome_${node}} ${channel}.outcome_${node}[3:0]\n")
      string(APPEND view "${bits}\n+{${channel} verdict_${node}} ${channel}.verdict_${node}\n")
    endforeach()
  endforeach()
  string(APPEND view "${bits}\n+{FI burst} FI.burst\n+{FI injection} FI.injection\n")
  string(APPEND view "${text}\n+{FI field} FI.field\n")
  string(APPEND view "${translated}\n${filter_injection_area}\n+{FI area} FI.area[2:0]\n")
  string(APPEND view "${number}\n+{FI node} FI.node[5:0]\n+{FI word} FI.word[12:0]\n+{FI bit} FI.bit[4:0]\n")
  string(APPEND view "${text}\n+{scenario command} scenario.command\n")
  file(WRITE ${file} "${view}")
endfunction()
