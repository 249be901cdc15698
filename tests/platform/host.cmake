# DOS services, program lifecycle and the host keyboard: files, time stamps, directory search,
# free space, the memory budget, exit functions and signals (in child processes), the keyboard
# decoder and the keyboard services, all on the virtual clock.
add_executable(platform_host_tests
  ${CMAKE_CURRENT_LIST_DIR}/dos_files_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dos_memory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dos_exit_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dos_boot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_boot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kbd_decode_test.cpp)
target_include_directories(platform_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(platform_host_tests PRIVATE vqplatform GTest::gtest_main)
vq_discover_tests(platform_host_tests TEST_PREFIX "host.")
