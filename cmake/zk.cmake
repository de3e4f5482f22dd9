include_guard(GLOBAL)
# zk_library(NAME <target> DEPS <targets...>): the static library of the current layout folder,
# made of every .cpp/.S in it. Headers sit beside the sources and are included as
# "runtime/common/log.h", relative to the repository root.
function(zk_library)
  cmake_parse_arguments(A "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  if(NOT srcs)
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${ZK_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# zk_test(NAME <target> DEPS <targets...> [TIMEOUT s]): one GoogleTest executable made of every
# *_test.cpp in the current tests folder; each test case is registered with CTest.
function(zk_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "DEPS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${A_NAME} ${srcs})
  set_property(GLOBAL APPEND PROPERTY ZK_TEST_TARGETS ${A_NAME})
  target_compile_options(${A_NAME} PRIVATE ${ZK_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${A_TIMEOUT}
                       ENVIRONMENT "ZK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

include(GoogleTest)
