# Builds the layer probe (a net file calling up into lookup) and passes only when
# the link fails on exactly that call.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target kelvora_layer_probe
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "a net file calling the item analysis linked: the floors do not hold in the build")
endif()
if(NOT output MATCHES "undefined reference to [^\n]*AnalyseItemPage")
  message(FATAL_ERROR "the probe failed, but not on the forbidden call:\n${output}")
endif()
message(STATUS "the build refused the forbidden call")
