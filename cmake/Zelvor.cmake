# zelvor_library(<target> [RECURSE] [DEPS <libs>...])
# Builds every .cpp of the calling folder into a static library; with RECURSE, those of its
# sub-folders too (a subsystem split into folders by concern is still one library).
# A folder without sources yields an INTERFACE library, so dependants can link it already.
function(zelvor_library target)
  cmake_parse_arguments(ZL "RECURSE" "" "DEPS" ${ARGN})
  if(ZL_RECURSE)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ZL_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ZL_DEPS})
  endif()
endfunction()

# zelvor_test(<target> [RECURSE] [LIBS <libs>...] [LABELS <labels>...])
# One GoogleTest executable built from every .cpp of the calling folder (and, with RECURSE, of its
# sub-folders). The folder's own headers (test fixtures) are found by their plain names.
function(zelvor_test target)
  cmake_parse_arguments(ZT "RECURSE" "" "LIBS;LABELS" ${ARGN})
  if(ZT_RECURSE)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT _srcs)
    return()
  endif()
  # Every test program keeps the machine's state in a temporary root (tests/support/environment),
  # compiled once for them all.
  if(NOT TARGET zelvor_test_root_environment)
    add_library(zelvor_test_root_environment OBJECT
                ${PROJECT_SOURCE_DIR}/tests/support/environment/TestRootEnvironment.cpp)
    target_link_libraries(zelvor_test_root_environment PRIVATE zelvor_test_support)
  endif()
  add_executable(${target} ${_srcs} $<TARGET_OBJECTS:zelvor_test_root_environment>)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ZT_LIBS} zelvor_test_support GTest::gtest_main GTest::gmock)
  # In the sanitizer trees the test sources themselves are built unoptimised: they are mostly
  # assertions around the code under test, which keeps its optimisation, and so they compile in
  # about half the time.
  if(ZELVOR_SANITIZE OR ZELVOR_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(NOT ZT_LABELS)
    set(ZT_LABELS unit)
  endif()
  if("e2e" IN_LIST ZT_LABELS)
    # End-to-end cases start real programs and run on real time: one test per case, so that each
    # is timed, retried and reported on its own.
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${ZT_LABELS}" TIMEOUT 120)
  else()
    # A unit test program runs whole, as one test: started once per case, the sanitizer programs
    # spent more time starting and stopping than testing. A program not built in this tree (the
    # ThreadSanitizer tree builds only some) shows as <target>_NOT_BUILT, as discovered ones do.
    set(_include ${CMAKE_CURRENT_BINARY_DIR}/${target}_whole.cmake)
    file(GENERATE OUTPUT ${_include} CONTENT
"if(EXISTS \"$<TARGET_FILE:${target}>\")
  add_test(${target} \"$<TARGET_FILE:${target}>\")
  set_tests_properties(${target} PROPERTIES LABELS \"${ZT_LABELS}\" TIMEOUT ${ZELVOR_WHOLE_TEST_TIMEOUT}
    WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
  endif()
endfunction()

# Time allowed to one whole unit test program (the slowest run for minutes under a sanitizer).
set(ZELVOR_WHOLE_TEST_TIMEOUT 1500)

# zelvor_flat_library(<static target> <shared target> [DEPS <libs>...])
# A driver interface library's code (every .cpp of the calling folder) built once: into the shared
# library, which exports only what is marked visible (the DEPS stay inside it), and into a static
# form that tests link with their own fakes.
function(zelvor_flat_library static shared)
  cmake_parse_arguments(ZF "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${static}_objects OBJECT ${_srcs})
  target_include_directories(${static}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${static}_objects PUBLIC ${ZF_DEPS})
  set_target_properties(${static}_objects PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  add_library(${static} STATIC $<TARGET_OBJECTS:${static}_objects>)
  target_include_directories(${static} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${static} PUBLIC ${ZF_DEPS})

  add_library(${shared} SHARED $<TARGET_OBJECTS:${static}_objects>)
  target_include_directories(${shared} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${shared} PRIVATE ${ZF_DEPS} -Wl,--exclude-libs,ALL)
  set_target_properties(${shared} PROPERTIES OUTPUT_NAME "${shared}")
endfunction()

# zelvor_batch_compile()
# Called by the folders whose files include JUCE's GUI headers, before their targets. In the
# sanitizer trees, the ones the test command builds from nothing, their targets then compile eight
# files to a translation unit: reading and instantiating JUCE's headers is most of such a file's
# compile time, and a batch pays it once.
macro(zelvor_batch_compile)
  if(ZELVOR_SANITIZE OR ZELVOR_TSAN)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
    # A batch includes its .cpp files, so GCC takes a test fixture of a file's anonymous namespace
    # for one in a header and warns about every test built on it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options(-Wno-subobject-linkage)
    endif()
  endif()
endmacro()
