# Installs the build into a fresh prefix and checks the layout an installation relies on:
# the application folder with the program, its companions and data, both commands on the
# PATH, the desktop entry, the icon at every size, the AppStream metadata and the manual
# pages.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -DAPPDIR=lib/brevald -DCOMPANIONS="a|b|" -P check_install.cmake
# With -DINSTALLED=ON the prefix is already there (an unpacked package): it is only checked.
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
if(NOT IS_DIRECTORY "${appdir}")
  message(FATAL_ERROR "no application folder ${appdir}")
endif()

set(missing "")
foreach(file brevald version.ini hosts.txt config/signature.db ${COMPANIONS})
  if(NOT EXISTS "${appdir}/${file}")
    list(APPEND missing "${appdir}/${file}")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${appdir}/config")
  list(APPEND missing "${appdir}/config/")
endif()
foreach(file share/applications/brevald.desktop
             share/icons/hicolor/16x16/apps/brevald.png share/icons/hicolor/32x32/apps/brevald.png
             share/icons/hicolor/48x48/apps/brevald.png share/icons/hicolor/64x64/apps/brevald.png
             share/icons/hicolor/128x128/apps/brevald.png share/icons/hicolor/256x256/apps/brevald.png
             share/metainfo/example.brevald.Brevald.metainfo.xml
             share/man/man1/brevald.1 share/man/man1/brevald-scan.1 share/man/man1/brevald-quarantine.1)
  if(NOT EXISTS "${PREFIX}/${file}")
    list(APPEND missing "${PREFIX}/${file}")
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

find_program(APPSTREAMCLI appstreamcli)
if(APPSTREAMCLI)
  execute_process(COMMAND "${APPSTREAMCLI}" validate --no-net "${PREFIX}/share/metainfo/example.brevald.Brevald.metainfo.xml"
                  RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the AppStream metadata is not valid:\n${report}")
  endif()
endif()

file(READ "${PREFIX}/share/applications/brevald.desktop" entry)
if(NOT entry MATCHES "\nExec=${PREFIX}/bin/brevald\n" AND NOT entry MATCHES "\nExec=[^\n]*/bin/brevald\n")
  message(FATAL_ERROR "the desktop entry does not start bin/brevald:\n${entry}")
endif()
if(NOT entry MATCHES "\nIcon=brevald\n")
  message(FATAL_ERROR "the desktop entry does not name the icon:\n${entry}")
endif()
if(NOT INSTALLED)
  file(REMOVE_RECURSE "${PREFIX}")
endif()
