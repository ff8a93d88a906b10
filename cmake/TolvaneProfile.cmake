# Profile-guided optimisation of the optimised g++ builds.
#
# TOLVANE_PGO (ON): before anything else the build compiles tolvane-batch and
# medlforge from the same sources with instrumentation, in pgo-train/ of the
# build folder (the same compiler, build type and link-time optimisation),
# runs scripts/pgo-train.sh with them and then compiles every target with the
# profile they wrote (pgo-profile/). A change of any source builds and runs
# the training again, and every object compiles again with the new profile.
# The profile decides only where the compiler inlines, unrolls and lays out
# code: -ffp-contract=off and the rest of the flags stay, so the results are
# the same bit for bit as without it (bench/same-trajectory.sh).
# It applies to g++ in Release and RelWithDebInfo builds without sanitizers
# or fuzzing; other builds (clang's, the sanitizer and fuzz builds, the
# bench's kernel build) are compiled as before.
#
# tolvane_profile_flags() comes before the targets, tolvane_profile_targets()
# after them.

option(TOLVANE_PGO "profile-guided optimisation of the optimised g++ builds" ON)
# The profile folder an instrumented training build writes into (set by the
# build that starts it; empty in every other build).
set(TOLVANE_PGO_GENERATE "" CACHE PATH "profile folder of the instrumented training build (set by the build that starts it)")
mark_as_advanced(TOLVANE_PGO_GENERATE)

macro(tolvane_profile_flags)
  set(tolvane_pgo_use OFF)
  if(TOLVANE_PGO_GENERATE)
    # The object paths enter the profile's file names relative to the build
    # folder, so that the build that uses them finds them under its own.
    add_compile_options(-fprofile-generate=${TOLVANE_PGO_GENERATE} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                        -fprofile-update=atomic)
    add_link_options(-fprofile-generate=${TOLVANE_PGO_GENERATE} -fprofile-update=atomic)
  elseif(TOLVANE_PGO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TOLVANE_SANITIZE AND NOT TOLVANE_FUZZ
         AND tolvane_build_type MATCHES "^(RELEASE|RELWITHDEBINFO)$")
    set(tolvane_pgo_use ON)
    set(TOLVANE_PGO_PROFILE ${CMAKE_BINARY_DIR}/pgo-profile)
    set(TOLVANE_PGO_STAMP ${TOLVANE_PGO_PROFILE}/trained.stamp)
    # Files the training program does not hold (the window, the scan, the
    # tests) have no counts and are optimised as without a profile, which is
    # no fault. In the files it holds, code the training never reached is
    # optimised for size: the training covers what a run does.
    add_compile_options(-fprofile-use=${TOLVANE_PGO_PROFILE} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                        -Wno-missing-profile)
    add_link_options(-fprofile-use=${TOLVANE_PGO_PROFILE})
  endif()
endmacro()

# Every target of `dir` and its subfolders waits for the profile and
# compiles again when it changes.
function(tolvane_profile_depend dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      add_dependencies(${target} tolvane_pgo_profile)
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source ${sources})
        if(source MATCHES "\\.(cpp|cc|c)$" AND NOT source MATCHES "^\\$<")
          cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
          set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${TOLVANE_PGO_STAMP})
        endif()
      endforeach()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tolvane_profile_depend(${subdir})
  endforeach()
endfunction()

function(tolvane_profile_targets)
  if(NOT tolvane_pgo_use)
    return()
  endif()
  include(ExternalProject)
  set(train ${CMAKE_BINARY_DIR}/pgo-train)
  set(train_programs ${train}/batch/tolvane-batch ${train}/tools/medlforge/medlforge)
  ExternalProject_Add(tolvane_pgo_train
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${train}
    PREFIX ${CMAKE_BINARY_DIR}/pgo-train-steps
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
               -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
               -DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}
               -DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}
               -DTOLVANE_LTO=${TOLVANE_LTO}
               -DTOLVANE_WERROR=${TOLVANE_WERROR}
               -DTOLVANE_WITH_GUI=OFF
               -DTOLVANE_PGO=OFF
               -DTOLVANE_PGO_GENERATE=${TOLVANE_PGO_PROFILE}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${train} --target tolvane-batch medlforge
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${train_programs}
    INSTALL_COMMAND ""
    TEST_COMMAND "")
  add_custom_command(
    OUTPUT ${TOLVANE_PGO_STAMP}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/pgo-train.sh ${train} ${TOLVANE_PGO_PROFILE} ${TOLVANE_PGO_STAMP}
    DEPENDS ${train_programs} ${CMAKE_SOURCE_DIR}/scripts/pgo-train.sh tolvane_pgo_train
    COMMENT "Training runs of the profile-guided build"
    VERBATIM)
  add_custom_target(tolvane_pgo_profile DEPENDS ${TOLVANE_PGO_STAMP})
  tolvane_profile_depend(${CMAKE_SOURCE_DIR})
endfunction()
