# Windowed XMODEM engine tests (sender and receiver against scripted far ends, virtual clock)
# and end-to-end transfers between two vqxfer processes over virtual cables, clean and noisy.
add_executable(wx_test ${CMAKE_CURRENT_LIST_DIR}/wx_engine.cpp)
target_include_directories(wx_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(wx_test PRIVATE vqlib_flow GTest::gtest_main)
vq_discover_tests(wx_test)

find_program(VQ_BASH bash)
if(VQ_BASH)
  foreach(case clean noisy)
    add_test(NAME wx_e2e_${case}
             COMMAND ${VQ_BASH} ${CMAKE_CURRENT_LIST_DIR}/wx_e2e.sh $<TARGET_FILE:vqxfer> ${case})
    set_tests_properties(wx_e2e_${case} PROPERTIES TIMEOUT 600)
  endforeach()
endif()
