# Builds the Debian package and checks it: the control file declares what the programs
# need, the package holds every installed file, and unpacked into a throw-away root it gives
# a layout that the installed-layout checks and the non-root user's test accept.
#   cmake -DCPACK=<cpack> -DBUILD_DIR=<build> -DWORK=<folder> -DAPPDIR=lib/brevald -DCOMPANIONS="a|b|"
#         -DLAYOUT_CHECK=<check_install.cmake> -DUSER_TEST=<tst_installedlayout> -P check_package.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK}/out"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()
file(GLOB packages "${WORK}/out/brevald_*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one brevald_*.deb in ${WORK}/out, found: ${packages}")
endif()
set(package "${packages}")

# The libraries that dpkg-shlibdeps finds, and what is loaded without being linked.
execute_process(COMMAND dpkg-deb -f "${package}" Depends OUTPUT_VARIABLE depends RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "no control file in ${package}")
endif()
foreach(needed libc6 libqt5core5a libqt5gui5 libqt5widgets5 libqt5network5 libqt5sql5 libsqlcipher0 libssl3 ca-certificates fonts-liberation)
  if(NOT depends MATCHES "(^|, )${needed}( |,|$)")
    message(FATAL_ERROR "the package does not depend on ${needed}: ${depends}")
  endif()
endforeach()

# What the administrator changes survives upgrades and "apt remove"; "apt purge" takes
# /etc/brevald away with what the program kept there.
execute_process(COMMAND dpkg-deb --ctrl-tarfile "${package}" COMMAND tar -xO ./conffiles
                OUTPUT_VARIABLE conffiles RESULT_VARIABLE result)
if(NOT conffiles MATCHES "(^|\n)/etc/brevald/brevald.conf\n" OR NOT conffiles MATCHES "(^|\n)/etc/xdg/autostart/brevald.desktop\n")
  message(FATAL_ERROR "the package does not mark its /etc files as conffiles: ${conffiles}")
endif()
execute_process(COMMAND dpkg-deb --ctrl-tarfile "${package}" COMMAND tar -xO ./postrm
                OUTPUT_VARIABLE postrm RESULT_VARIABLE result)
if(NOT postrm MATCHES "purge" OR NOT postrm MATCHES "rm -rf /etc/brevald")
  message(FATAL_ERROR "the package's postrm does not remove /etc/brevald on purge:\n${postrm}")
endif()

# Debian's package checker, where it is installed: no error.
find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND "${LINTIAN}" --tag-display-limit 0 "${package}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(report MATCHES "(^|\n)E: ")
    message(FATAL_ERROR "lintian finds errors in the package:\n${report}")
  endif()
endif()

string(REPLACE "|" ";" companions "${COMPANIONS}")
execute_process(COMMAND dpkg-deb -c "${package}" OUTPUT_VARIABLE contents RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed on ${package}")
endif()
set(expected usr/bin/brevald usr/bin/brevald-scan usr/bin/brevald-quarantine usr/${APPDIR}/brevald usr/${APPDIR}/version.ini
             usr/${APPDIR}/hosts.txt usr/${APPDIR}/config/signature.db
             usr/share/applications/brevald.desktop usr/share/metainfo/example.brevald.Brevald.metainfo.xml
             usr/share/man/man1/brevald.1.gz usr/share/man/man1/brevald-scan.1.gz
             usr/share/man/man1/brevald-quarantine.1.gz
             usr/share/doc/brevald/copyright etc/brevald/brevald.conf etc/xdg/autostart/brevald.desktop)
foreach(size 16 32 48 64 128 256)
  list(APPEND expected usr/share/icons/hicolor/${size}x${size}/apps/brevald.png)
endforeach()
foreach(companion IN LISTS companions)
  list(APPEND expected usr/${APPDIR}/${companion})
endforeach()
set(missing "")
foreach(file IN LISTS expected)
  string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${file}")
  if(NOT contents MATCHES " \\./${pattern}( |\n)")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not in the package: ${missing}\n${contents}")
endif()

# Unpacked where the other user can reach it whatever the build folder's rights (a build
# under /root is out of its reach).
execute_process(COMMAND mktemp -d /tmp/brevald-package-XXXXXX OUTPUT_VARIABLE unpacked
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "no temporary folder for the unpacked package")
endif()
function(fail text)
  file(REMOVE_RECURSE "${unpacked}")
  message(FATAL_ERROR "${text}")
endfunction()
execute_process(COMMAND chmod 0755 "${unpacked}")
execute_process(COMMAND dpkg -x "${package}" "${unpacked}/root" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  fail("dpkg -x failed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -DPREFIX=${unpacked}/root/usr -DSYSCONFDIR=${unpacked}/root/etc
                        -DINSTALLED=ON -DAPPDIR=${APPDIR}
                        "-DCOMPANIONS=${COMPANIONS}" -P "${LAYOUT_CHECK}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  fail("the unpacked layout fails the installation checks:\n${output}")
endif()
file(READ "${unpacked}/root/usr/share/applications/brevald.desktop" entry)
if(NOT entry MATCHES "\nExec=/usr/bin/brevald\n")
  fail("the packaged desktop entry does not start /usr/bin/brevald:\n${entry}")
endif()

# The programs as a user who is not root would run them from /usr.
execute_process(COMMAND chmod 0755 "${unpacked}/root")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env BREVALD_INSTALLED_PREFIX=${unpacked}/root/usr "${USER_TEST}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  fail("the installed-layout test fails on the unpacked package:\n${output}")
endif()
file(REMOVE_RECURSE "${unpacked}" "${WORK}")
