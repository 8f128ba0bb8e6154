# zv_quiet_audio(<test>): the camera sound our tests play goes nowhere rather than to JACK
# (directly or through OpenAL), whose client library leaves its database in /dev/shm; machines
# without a sound card get that far down GStreamer's list of audio sinks.
function(zv_quiet_audio name)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "GST_PLUGIN_FEATURE_RANK=set:jackaudiosink:NONE,openalsink:NONE")
endfunction()

# zv_add_qtest(<name> SOURCES <files…> LIBS <targets…> [ENVIRONMENT <VAR=value…>] [TIMEOUT <s>])
# One Qt Test executable registered with CTest; widgets render on the offscreen platform.
# Labelled "fast" unless it needs more than the default two minutes ("slow"), so that
# `ctest -L fast` runs in seconds.
function(zv_add_qtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_TIMEOUT GREATER 120)
    set(label slow)
  else()
    set(label fast)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS ${label}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;${ARG_ENVIRONMENT}")
  zv_quiet_audio(${name})
endfunction()
