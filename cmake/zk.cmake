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

# zk_test(NAME <target> DEPS <targets...> [TIMEOUT s] [ALONE <files...>]): one GoogleTest
# executable made of every *_test.cpp in the current tests folder; each test case is registered
# with CTest. The files named after ALONE compile on their own (they include a header that cannot
# share a unit with another file's).
function(zk_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "DEPS;ALONE" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  # The files of one program compile a few at a time as one unit: most of a test file's compile
  # time went to the same headers and the same inline code in every file. Each file keeps its
  # names in a namespace of its own, so that nothing one file declares or nominates reaches the
  # next.
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    file(STRINGS ${src} opened REGEX "^namespace ${stem} {$")
    if(NOT opened)
      message(FATAL_ERROR "${src}: put everything after its includes in `namespace ${stem} {`")
    endif()
  endforeach()
  add_executable(${A_NAME} ${srcs})
  set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZK_TEST_UNITY_BATCH})
  if(A_ALONE)
    set_source_files_properties(${A_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZK_TEST_TARGETS ${A_NAME})
  # A test class derives from a fixture in its file's anonymous namespace; in a merged unit that
  # file is no longer the main file, which is all this warning looks at.
  target_compile_options(${A_NAME} PRIVATE ${ZK_WARNINGS} -Wno-subobject-linkage)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${A_TIMEOUT}
                       ENVIRONMENT "ZK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

include(GoogleTest)
