# zelvor_library(<target> [DEPS <libs>...])
# Builds every .cpp of the calling folder (not its sub-folders) into a static library.
# A folder without sources yields an INTERFACE library, so dependants can link it already.
function(zelvor_library target)
  cmake_parse_arguments(ZL "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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

# zelvor_test(<target> [LIBS <libs>...] [LABELS <labels>...])
# One GoogleTest executable built from every .cpp of the calling folder.
function(zelvor_test target)
  cmake_parse_arguments(ZT "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${target} ${_srcs})
  target_link_libraries(${target} PRIVATE ${ZT_LIBS} zelvor_test_support GTest::gtest_main GTest::gmock)
  if(NOT ZT_LABELS)
    set(ZT_LABELS unit)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ZT_LABELS}" TIMEOUT 120)
endfunction()
