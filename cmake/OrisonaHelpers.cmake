# Small helpers shared by the project's CMakeLists files.

set(ORISONA_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# orisona_glob_sources(<var> <dir>): every .cpp below <dir>, skipping platform folders
# that do not belong to this platform (macos/ off Apple, linux/ on Apple).
function(orisona_glob_sources out dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  if(APPLE)
    file(GLOB_RECURSE mm CONFIGURE_DEPENDS ${dir}/*.mm)
    list(APPEND files ${mm})
    list(FILTER files EXCLUDE REGEX "/linux/")
  else()
    list(FILTER files EXCLUDE REGEX "/macos/")
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# orisona_add_qt_tests(LIBS <libs...>): one QtTest executable and ctest entry per tst_*.cpp
# in the calling folder. Tests run with the offscreen platform and Qt's test paths.
function(orisona_add_qt_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
    target_compile_options(${name} PRIVATE ${ORISONA_WARNINGS})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;LANG=en_US.UTF-8;LANGUAGE=en_US"
      TIMEOUT 300)
  endforeach()
endfunction()

# orisona_add_gtests(LIBS <libs...> [SOURCES <files...>] [DIRECTORY <dir>] [ENVIRONMENT <vars...>]
#                    [FIXTURES <fixtures...>] [DEFINITIONS <defs...>] [TIMEOUT <seconds>]):
# one GoogleTest executable and ctest entry per source: SOURCES, or else every *_test.cpp in
# DIRECTORY (default: the calling folder). The other arguments apply to every one of them.
function(orisona_add_gtests)
  cmake_parse_arguments(ARG "" "DIRECTORY;TIMEOUT" "LIBS;SOURCES;ENVIRONMENT;FIXTURES;DEFINITIONS" ${ARGN})
  if(ARG_SOURCES)
    set(tests ${ARG_SOURCES})
  else()
    if(NOT ARG_DIRECTORY)
      set(ARG_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIRECTORY}/*_test.cpp)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
    target_compile_options(${name} PRIVATE ${ORISONA_WARNINGS})
    if(ARG_DEFINITIONS)
      target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    if(ARG_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    if(ARG_FIXTURES)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${ARG_FIXTURES}")
    endif()
  endforeach()
endfunction()
