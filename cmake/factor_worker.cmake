# quelvan_worker: the factor pipeline's worker process, installed beside the module where the
# pipeline looks for it first.
add_executable(quelvan_worker ${CMAKE_SOURCE_DIR}/src/worker/quelvan_worker.cpp)
target_link_libraries(quelvan_worker PRIVATE quelvan_core)
set_target_properties(quelvan_worker PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(QUELVAN_BUILD_MODULE)
  install(TARGETS quelvan_worker RUNTIME DESTINATION .)
endif()
