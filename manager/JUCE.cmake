# JUCE 7 from Debian's module sources (juce-modules-source-data), compiled once into two static
# libraries: the display-free modules (juce_core, juce_events, juce_data_structures), which the
# services and their tests link without needing X, and the GUI modules on top of them. Debian's
# JUCE has its bundled libpng/libjpeg/zlib removed, so the system libraries are linked instead.
# JUCE's own box2d module is never compiled: the work surface uses the system libbox2d.
set(ZELVOR_JUCE_MODULES_DIR /usr/share/juce/modules CACHE PATH "Folder of the JUCE 7 modules")
if(NOT EXISTS ${ZELVOR_JUCE_MODULES_DIR}/juce_core/juce_core.cpp)
  message(FATAL_ERROR "JUCE modules not found in ${ZELVOR_JUCE_MODULES_DIR} (scripts/install-deps.sh installs them)")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(ZELVOR_JUCE_CORE_DEPS REQUIRED IMPORTED_TARGET libcurl zlib)
pkg_check_modules(ZELVOR_JUCE_GUI_DEPS REQUIRED IMPORTED_TARGET freetype2 libpng libjpeg)

# Settings every translation unit that includes a JUCE header must share.
add_library(zelvor_juce_config INTERFACE)
target_include_directories(zelvor_juce_config SYSTEM INTERFACE ${ZELVOR_JUCE_MODULES_DIR})
target_compile_definitions(zelvor_juce_config INTERFACE
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_WEB_BROWSER=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_USE_CURL=1
  JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
  JUCE_INCLUDE_PNGLIB_CODE=0
  JUCE_INCLUDE_JPEGLIB_CODE=0
  JUCE_INCLUDE_ZLIB_CODE=0
  JUCE_USE_XRENDER=0
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>
  $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1 _NDEBUG=1>)

# JUCE 7.0.5's Linux run loop keeps the callbacks of one pass in a list it reuses for the next pass.
# A callback that runs a nested loop (a modal dialog opened by a click) refills that list while the
# outer pass still walks it: the outer pass then calls callbacks it never found ready, or reads the
# list from freed memory when the nested pass needed a longer one (a crash of the manager). The
# events module is compiled from a copy in the build tree whose passes each keep a list of their own;
# a JUCE that no longer has the shared list is compiled as it is.
set(_juce_loop_file juce_events/native/juce_linux_Messaging.cpp)
set(_juce_loop_shared [=[
        callbackStorage.clear();
        getFunctionsToCallThisTime (callbackStorage);

        // CriticalSection should be available during the callback
        for (auto& fn : callbackStorage)
            (*fn)();

        return ! callbackStorage.empty();]=])
set(_juce_loop_own [=[
        std::vector<SharedCallback> functions;
        getFunctionsToCallThisTime (functions);

        // CriticalSection should be available during the callback
        for (auto& fn : functions)
            (*fn)();

        return ! functions.empty();]=])
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELVOR_JUCE_MODULES_DIR}/${_juce_loop_file})
file(READ ${ZELVOR_JUCE_MODULES_DIR}/${_juce_loop_file} _juce_loop)
string(FIND "${_juce_loop}" "${_juce_loop_shared}" _juce_loop_at)
set(_juce_events_dir ${ZELVOR_JUCE_MODULES_DIR})
if(_juce_loop_at GREATER_EQUAL 0)
  set(_juce_events_dir ${CMAKE_BINARY_DIR}/juce_mended)
  file(COPY ${ZELVOR_JUCE_MODULES_DIR}/juce_events DESTINATION ${_juce_events_dir}
       PATTERN juce_linux_Messaging.cpp EXCLUDE)
  string(REPLACE "${_juce_loop_shared}" "${_juce_loop_own}" _juce_loop "${_juce_loop}")
  file(WRITE ${_juce_events_dir}/${_juce_loop_file}.new "${_juce_loop}")
  # Rewritten only when it changes, so that a new configure does not rebuild the module.
  file(COPY_FILE ${_juce_events_dir}/${_juce_loop_file}.new ${_juce_events_dir}/${_juce_loop_file} ONLY_IF_DIFFERENT)
  file(REMOVE ${_juce_events_dir}/${_juce_loop_file}.new)
endif()

function(zelvor_juce_modules target)
  add_library(${target} STATIC)
  foreach(m IN LISTS ARGN)
    if(m STREQUAL "juce_events")
      target_sources(${target} PRIVATE ${_juce_events_dir}/${m}/${m}.cpp)
    else()
      target_sources(${target} PRIVATE ${ZELVOR_JUCE_MODULES_DIR}/${m}/${m}.cpp)
    endif()
    target_compile_definitions(${target} PUBLIC JUCE_MODULE_AVAILABLE_${m}=1)
  endforeach()
  # JUCE's own warnings are not ours to fix.
  target_compile_options(${target} PRIVATE -w)
  # Each module is a translation unit of its own by design.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  # In the sanitizer trees JUCE is built unoptimised, and in the AddressSanitizer one without the
  # address and undefined-behaviour checks (its code is not ours to check; ThreadSanitizer keeps
  # it instrumented, as it must see every synchronisation): it then compiles in a fifth of the time.
  if(ZELVOR_SANITIZE OR ZELVOR_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(ZELVOR_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
  # The fuzzing build keeps the address checks on JUCE (a read past a page or a zip is what it
  # looks for) but not the undefined-behaviour ones.
  if(ZELVOR_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

zelvor_juce_modules(zelvor_juce_core juce_core juce_events juce_data_structures)
target_link_libraries(zelvor_juce_core PUBLIC zelvor_juce_config PkgConfig::ZELVOR_JUCE_CORE_DEPS
                      Threads::Threads ${CMAKE_DL_LIBS} rt)

# X11 and its extensions are opened with dlopen() at run time: only their headers are needed here.
# Built only for the targets that link it: juce_gui_basics is the costliest file of the project
# to compile, and the display-free services and their tests do without it.
zelvor_juce_modules(zelvor_juce_gui juce_graphics juce_gui_basics)
set_target_properties(zelvor_juce_gui PROPERTIES EXCLUDE_FROM_ALL TRUE)
target_link_libraries(zelvor_juce_gui PUBLIC zelvor_juce_core PkgConfig::ZELVOR_JUCE_GUI_DEPS)

find_package(box2d 2.4 CONFIG REQUIRED)
