# cmake -DDOCS="a.md;b.md" -DIMAGES=folder -P check_image_links.cmake
# Fails when a document installed beside images/ links a picture elsewhere,
# or one that images/ does not hold.
foreach(doc ${DOCS})
  file(READ ${doc} text)
  # "(target.png)" of every picture link; brackets would split the list.
  string(REGEX MATCHALL "\\([^()]*\\.png\\)" links "${text}")
  foreach(link ${links})
    string(REGEX REPLACE "^\\((.*)\\)$" "\\1" target "${link}")
    if(NOT target MATCHES "^images/")
      message(SEND_ERROR "${doc}: ${target} does not lie in images/ beside it")
    else()
      string(REGEX REPLACE "^images/" "" name "${target}")
      if(NOT EXISTS ${IMAGES}/${name})
        message(SEND_ERROR "${doc}: ${target} is not in ${IMAGES}")
      endif()
    endif()
  endforeach()
endforeach()
