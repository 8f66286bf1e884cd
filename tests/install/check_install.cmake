# Installs the build into a fresh prefix and checks the layout an installation relies on:
# the application folder with the program, its companions, data and installation marker,
# both commands on the PATH, the desktop entries (the menu's, "Open With" for folders and
# files, autostart), the icon at every size, the AppStream metadata, the compressed manual
# pages, the copyright file and the installation's commented-out brevald.conf.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -DAPPDIR=lib/brevald -DCOMPANIONS="a|b|" -P check_install.cmake
# With -DINSTALLED=ON the prefix is already there (an unpacked package): it is only checked.
# SYSCONFDIR is where etc/ went (default: PREFIX/etc).
string(REPLACE "|" ";" COMPANIONS "${COMPANIONS}")
if(NOT INSTALLED)
  file(REMOVE_RECURSE "${PREFIX}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                  RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
  endif()
endif()

set(appdir "${PREFIX}/${APPDIR}")
if(NOT SYSCONFDIR)
  set(SYSCONFDIR "${PREFIX}/etc")
endif()
if(NOT IS_DIRECTORY "${appdir}")
  message(FATAL_ERROR "no application folder ${appdir}")
endif()

set(missing "")
foreach(file brevald version.ini hosts.txt config/signature.db installation ${COMPANIONS})
  if(NOT EXISTS "${appdir}/${file}")
    list(APPEND missing "${appdir}/${file}")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${appdir}/config")
  list(APPEND missing "${appdir}/config/")
endif()
foreach(file share/applications/brevald.desktop share/applications/brevald-folder.desktop
             share/applications/brevald-file.desktop
             share/icons/hicolor/16x16/apps/brevald.png share/icons/hicolor/32x32/apps/brevald.png
             share/icons/hicolor/48x48/apps/brevald.png share/icons/hicolor/64x64/apps/brevald.png
             share/icons/hicolor/128x128/apps/brevald.png share/icons/hicolor/256x256/apps/brevald.png
             share/metainfo/example.brevald.Brevald.metainfo.xml
             share/man/man1/brevald.1.gz share/man/man1/brevald-scan.1.gz
             share/man/man1/brevald-quarantine.1.gz
             share/doc/brevald/copyright share/doc/brevald/changelog.gz)
  if(NOT EXISTS "${PREFIX}/${file}")
    list(APPEND missing "${PREFIX}/${file}")
  endif()
endforeach()
foreach(file brevald/brevald.conf xdg/autostart/brevald.desktop)
  if(NOT EXISTS "${SYSCONFDIR}/${file}")
    list(APPEND missing "${SYSCONFDIR}/${file}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()

# The commands are links into the application folder, so the programs find their
# companions and the installed data there.
foreach(command brevald brevald-scan brevald-quarantine)
  if(NOT IS_SYMLINK "${PREFIX}/bin/${command}")
    message(FATAL_ERROR "${PREFIX}/bin/${command} is not a link")
  endif()
  file(REAL_PATH "${PREFIX}/bin/${command}" target)
  file(REAL_PATH "${appdir}/${command}" expected)
  if(NOT target STREQUAL expected)
    message(FATAL_ERROR "${PREFIX}/bin/${command} leads to ${target}, not ${expected}")
  endif()
endforeach()

# The manual of brevald-scan names every option its help prints.
execute_process(COMMAND "${PREFIX}/bin/brevald-scan" --help OUTPUT_VARIABLE help ERROR_VARIABLE help)
execute_process(COMMAND gzip -dc "${PREFIX}/share/man/man1/brevald-scan.1.gz" OUTPUT_VARIABLE manual
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the manual of brevald-scan cannot be read")
endif()
string(REGEX MATCHALL "\n  (-[a-z]|--[a-z-]*)" options "${help}")
if(NOT options)
  message(FATAL_ERROR "brevald-scan --help names no option:\n${help}")
endif()
# In the manual's source every "-" of an option is spelt "\-".
string(REPLACE "\\-" "-" manual "${manual}")
foreach(option IN LISTS options)
  string(STRIP "${option}" option)
  string(REGEX REPLACE "([.+*?^$])" "\\\\\\1" pattern "${option}")
  if(NOT manual MATCHES "(^|[^a-z-])${pattern}([^a-z-]|$)")
    message(FATAL_ERROR "the manual of brevald-scan does not name ${option}")
  endif()
endforeach()

find_program(APPSTREAMCLI appstreamcli)
if(APPSTREAMCLI)
  execute_process(COMMAND "${APPSTREAMCLI}" validate --no-net "${PREFIX}/share/metainfo/example.brevald.Brevald.metainfo.xml"
                  RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the AppStream metadata is not valid:\n${report}")
  endif()
endif()

# The installation's settings as shipped: every key commented out, so the built values hold.
file(STRINGS "${SYSCONFDIR}/brevald/brevald.conf" live REGEX "^[ \t]*[A-Za-z]+[ \t]*=")
if(live)
  message(FATAL_ERROR "the shipped brevald.conf sets keys: ${live}")
endif()

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
set(entries "${PREFIX}/share/applications/brevald.desktop" "${PREFIX}/share/applications/brevald-folder.desktop"
            "${PREFIX}/share/applications/brevald-file.desktop" "${SYSCONFDIR}/xdg/autostart/brevald.desktop")
if(DESKTOP_FILE_VALIDATE)
  foreach(entry IN LISTS entries)
    execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${entry}" RESULT_VARIABLE result OUTPUT_VARIABLE report
                    ERROR_VARIABLE report)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${entry} is not a valid desktop entry:\n${report}")
    endif()
  endforeach()
endif()
# "Open With" hands a folder to -d and a file to -s; at login the program starts in the tray.
foreach(check "share/applications/brevald-folder.desktop|\nMimeType=inode/directory;\n|\nExec=[^\n]*/bin/brevald -d %f\n"
              "share/applications/brevald-file.desktop|\nMimeType=application/octet-stream;|\nExec=[^\n]*/bin/brevald -s %f\n"
              "etc/xdg/autostart/brevald.desktop|\nTryExec=[^\n]*/bin/brevald\n|\nExec=[^\n]*/bin/brevald -h\n")
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 file)
  list(GET check 1 mime)
  list(GET check 2 exec)
  if(file MATCHES "^etc/(.*)")
    set(file "${SYSCONFDIR}/${CMAKE_MATCH_1}")
  else()
    set(file "${PREFIX}/${file}")
  endif()
  file(READ "${file}" entry)
  if(NOT entry MATCHES "${exec}" OR (NOT mime STREQUAL "-" AND NOT entry MATCHES "${mime}"))
    message(FATAL_ERROR "${file} does not start what it should:\n${entry}")
  endif()
endforeach()

file(READ "${PREFIX}/share/applications/brevald.desktop" entry)
if(NOT entry MATCHES "\nExec=${PREFIX}/bin/brevald\n" AND NOT entry MATCHES "\nExec=[^\n]*/bin/brevald\n")
  message(FATAL_ERROR "the desktop entry does not start bin/brevald:\n${entry}")
endif()
if(NOT entry MATCHES "\nIcon=brevald\n")
  message(FATAL_ERROR "the desktop entry does not name the icon:\n${entry}")
endif()
if(entry MATCHES "\nMimeType=")
  message(FATAL_ERROR "the menu entry would open files without a flag:\n${entry}")
endif()
if(NOT INSTALLED)
  file(REMOVE_RECURSE "${PREFIX}")
endif()
