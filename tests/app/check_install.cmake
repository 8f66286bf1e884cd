# Installs the build into a fresh prefix and checks the layout an installation relies on:
# the application folder with the program, its companions and data, the command on the
# PATH, the desktop entry and the icon at every size.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -DAPPDIR=lib/brevald -DCOMPANIONS="a|b|" -P check_install.cmake
string(REPLACE "|" ";" COMPANIONS "${COMPANIONS}")
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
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
             share/icons/hicolor/128x128/apps/brevald.png share/icons/hicolor/256x256/apps/brevald.png)
  if(NOT EXISTS "${PREFIX}/${file}")
    list(APPEND missing "${PREFIX}/${file}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()

# The command is a link into the application folder, so the program finds its data there.
if(NOT IS_SYMLINK "${PREFIX}/bin/brevald")
  message(FATAL_ERROR "${PREFIX}/bin/brevald is not a link")
endif()
file(REAL_PATH "${PREFIX}/bin/brevald" target)
file(REAL_PATH "${appdir}/brevald" expected)
if(NOT target STREQUAL expected)
  message(FATAL_ERROR "${PREFIX}/bin/brevald leads to ${target}, not ${expected}")
endif()

file(READ "${PREFIX}/share/applications/brevald.desktop" entry)
if(NOT entry MATCHES "\nExec=${PREFIX}/bin/brevald\n" AND NOT entry MATCHES "\nExec=[^\n]*/bin/brevald\n")
  message(FATAL_ERROR "the desktop entry does not start bin/brevald:\n${entry}")
endif()
if(NOT entry MATCHES "\nIcon=brevald\n")
  message(FATAL_ERROR "the desktop entry does not name the icon:\n${entry}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
