# What `cmake --install` puts where, and the Debian package made from it
# (`cpack -G DEB` in the build folder, or `make package`). Every installed
# program finds what it needs relative to itself, so the tree works under
# any prefix and without the source or build folders.
include(GNUInstallDirs)

set(TOLVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tolvane)
set(TOLVANE_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/tolvane)

foreach(program tolvane tolvane-batch tolvane-scan medlforge)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The campaign tool: its entry script in bin/, its package beside the data.
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/campaign/tolvane-campaign)
  install(PROGRAMS tools/campaign/tolvane-campaign DESTINATION ${CMAKE_INSTALL_BINDIR})
  file(GLOB campaign_packages LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tools/campaign/*)
  foreach(entry ${campaign_packages})
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/__init__.py)
      install(DIRECTORY ${entry} DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvane/python
              PATTERN __pycache__ EXCLUDE)
    endif()
  endforeach()
endif()

install(FILES demo/tolvaneconf.txt demo/clkdrift.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvane/demo)

# The README is installed beside guide.md and images/, so its links into
# docs/images/ are written as images/ in the installed copy.
file(READ ${CMAKE_SOURCE_DIR}/README.md tolvane_readme)
string(REPLACE "](docs/images/" "](images/" tolvane_readme "${tolvane_readme}")
file(WRITE ${CMAKE_BINARY_DIR}/doc/README.md "${tolvane_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
install(FILES ${CMAKE_BINARY_DIR}/doc/README.md docs/guide.md DESTINATION ${TOLVANE_DOC_DIR})
# Every picture the installed README and guide show lies in images/.
add_test(NAME docs.installed_image_links
         COMMAND ${CMAKE_COMMAND} -DDOCS=${CMAKE_BINARY_DIR}/doc/README.md;${CMAKE_SOURCE_DIR}/docs/guide.md
                 -DIMAGES=${CMAKE_SOURCE_DIR}/docs/images -P ${CMAKE_SOURCE_DIR}/cmake/check_image_links.cmake)
install(DIRECTORY docs/images DESTINATION ${TOLVANE_DOC_DIR} OPTIONAL)
# Manual pages are installed compressed, as Debian keeps them.
find_program(TOLVANE_GZIP gzip REQUIRED)
file(GLOB manual_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
set(manual_pages_gz "")
foreach(page ${manual_pages})
  get_filename_component(name ${page} NAME)
  set(compressed ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${TOLVANE_GZIP} -n -9 -c ${page} > ${compressed}
    DEPENDS ${page} VERBATIM)
  list(APPEND manual_pages_gz ${compressed})
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${manual_pages_gz})
# Every page renders without a warning as man shows it (a glyph the UTF-8
# device lacks, a bad request), so ctest finds what `make test`'s install
# check would.
find_program(TOLVANE_MAN man)
if(TOLVANE_MAN)
  foreach(page ${manual_pages})
    get_filename_component(name ${page} NAME)
    add_test(NAME docs.man.${name}
      COMMAND sh -c "MANWIDTH=80 '${TOLVANE_MAN}' --warnings -l '${page}' 2>&1 > /dev/null | (! grep .)")
  endforeach()
endif()
install(FILES ${manual_pages_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The licence and the release history, as Debian keeps them: the copyright
# file (machine-readable format) made from LICENSE, and share/debian/changelog
# compressed as the changelog of a native package. The changelog's newest
# entry must carry the project's version; its signature line is the
# package's maintainer.
file(STRINGS ${CMAKE_SOURCE_DIR}/share/debian/changelog tolvane_changelog_lines)
list(GET tolvane_changelog_lines 0 tolvane_changelog_head)
if(NOT tolvane_changelog_head MATCHES "^tolvane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "share/debian/changelog: the newest entry is '${tolvane_changelog_head}', "
                      "not version ${PROJECT_VERSION} of the project: add an entry for it")
endif()
foreach(line ${tolvane_changelog_lines})
  if(line MATCHES "^ -- (.+ <[^>]+>)  ")
    set(TOLVANE_MAINTAINER "${CMAKE_MATCH_1}")
    break()
  endif()
endforeach()
file(READ ${CMAKE_SOURCE_DIR}/LICENSE tolvane_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" tolvane_copyright_line "${tolvane_license}")
set(tolvane_copyright "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright[^\n]*\n\n" "" tolvane_license_text "${tolvane_license}")
string(STRIP "${tolvane_license_text}" tolvane_license_text)
string(REPLACE "\n\n" "\n.\n" tolvane_license_text "${tolvane_license_text}")
string(REPLACE "\n" "\n " tolvane_license_text "${tolvane_license_text}")
file(WRITE ${CMAKE_BINARY_DIR}/debian/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: Tolvane\n"
  "\n"
  "Files: *\n"
  "Copyright: ${tolvane_copyright}\n"
  "License: Expat\n"
  " ${tolvane_license_text}\n")
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright DESTINATION ${TOLVANE_DOC_DIR})
set(changelog_gz ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${TOLVANE_GZIP} -n -9 -c ${CMAKE_SOURCE_DIR}/share/debian/changelog > ${changelog_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/share/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${TOLVANE_DOC_DIR})

install(PROGRAMS app/window/tolvane-desktop.sh DESTINATION ${TOLVANE_LIBEXEC_DIR} RENAME tolvane-desktop)
install(FILES share/icons/tolvane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES share/icons/tolvane-48.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps
        RENAME tolvane.png)
install(FILES share/icons/tolvane-128.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps
        RENAME tolvane.png)
# The desktop entry names its launcher by the prefix in force at install
# time (a Debian package installs under /usr).
install(CODE "
  set(TOLVANE_DESKTOP_LAUNCHER \"\${CMAKE_INSTALL_PREFIX}/${TOLVANE_LIBEXEC_DIR}/tolvane-desktop\")
  configure_file(${CMAKE_SOURCE_DIR}/share/tolvane.desktop.in ${CMAKE_BINARY_DIR}/tolvane.desktop @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/tolvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# GTKWave's view of a waveform (cmake/TolvaneGtkwave.cmake): one for the
# build tree (build/share/tolvane/gtkwave/tolvane.gtkw, its filters in the
# source tree), one written at install time for the filters installed beside it.
include(${CMAKE_SOURCE_DIR}/cmake/TolvaneGtkwave.cmake)
set(TOLVANE_GTKWAVE_DIR ${CMAKE_INSTALL_DATADIR}/tolvane/gtkwave)
tolvane_gtkwave_view(${CMAKE_BINARY_DIR}/share/tolvane/gtkwave/tolvane.gtkw ${CMAKE_SOURCE_DIR}/share/gtkwave)
set(gtkwave_filters "")
foreach(name ${TOLVANE_GTKWAVE_FILTERS})
  list(APPEND gtkwave_filters ${CMAKE_SOURCE_DIR}/share/gtkwave/${name}.txt)
endforeach()
install(FILES ${gtkwave_filters} DESTINATION ${TOLVANE_GTKWAVE_DIR})
install(CODE "
  include(${CMAKE_SOURCE_DIR}/cmake/TolvaneGtkwave.cmake)
  tolvane_gtkwave_view(${CMAKE_BINARY_DIR}/installed/tolvane.gtkw \"\${CMAKE_INSTALL_PREFIX}/${TOLVANE_GTKWAVE_DIR}\")
")
install(FILES ${CMAKE_BINARY_DIR}/installed/tolvane.gtkw DESTINATION ${TOLVANE_GTKWAVE_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "The Tolvane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simulator of a TTP/C cluster with fault injection")
set(CPACK_PACKAGE_DESCRIPTION
  "Tolvane simulates a small cluster of TTP/C nodes (time-triggered protocol,
class C): controllers driven by MEDL schedule tables, bus guardians and hosts
on two redundant channels, slot by slot, with a fault injector and the
evaluation of its effects. It holds the window (tolvane), the headless front
end (tolvane-batch), the MEDL generator (medlforge) and the campaign tool
(tolvane-campaign). Runs are exactly repeatable.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries (Qt 6, the C++ runtime, ...) from dpkg-shlibdeps; the
# campaign tool's Python by name. Its Dask executor and its plots import
# their modules only when used (--scheduler, plot), so those are
# recommended, not required.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.11)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-distributed, python3-matplotlib")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gtkwave")
include(CPack)
