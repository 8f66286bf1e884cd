# Build options every target of the project shares, in one INTERFACE target: warnings, the
# Qt definitions that keep string conversions explicit, and the sanitizers. A target takes
# them by linking brevald_options PRIVATE; nothing is set directory-wide.
add_library(brevald_options INTERFACE)
target_compile_definitions(brevald_options INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_CAST_FROM_BYTEARRAY
  QT_NO_URL_CAST_FROM_STRING
  QT_USE_QSTRINGBUILDER
  QT_DISABLE_DEPRECATED_BEFORE=0x050F00
  QT_NO_FOREACH)
target_compile_options(brevald_options INTERFACE
  -Wall -Wextra -Wpedantic
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual>)
# GCC 12 at -O2 reports writes past the end inside Qt's own string builder and array headers
# (qstringbuilder.h, qarraydata.h) where none happen; a real overflow is the sanitizer
# build's to find.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  target_compile_options(brevald_options INTERFACE -Wno-stringop-overflow)
endif()
# Clang's -Wpedantic objects to Qt's qCDebug(category) family used with the category alone
# before the streamed message: the macro's `...` is then empty, which is how Qt means it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(brevald_options INTERFACE -Wno-gnu-zero-variadic-macro-arguments)
endif()
if(BREVALD_WERROR)
  target_compile_options(brevald_options INTERFACE -Werror)
endif()
if(BREVALD_SANITIZE)
  target_compile_options(brevald_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(brevald_options INTERFACE -fsanitize=address,undefined)
endif()

# Every program and library of the project must take the options: a test program that
# missed them would link without the sanitizer runtime or build without the warnings.
# Called once at the end of the top-level list, when every target exists.
function(brevald_check_options dir)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS _targets)
    get_target_property(_type ${t} TYPE)
    if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      get_target_property(_links ${t} LINK_LIBRARIES)
      if(NOT _links OR NOT "brevald_options" IN_LIST _links)
        message(FATAL_ERROR "target ${t} (${dir}) does not link brevald_options")
      endif()
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS _subdirs)
    brevald_check_options("${sub}")
  endforeach()
endfunction()
