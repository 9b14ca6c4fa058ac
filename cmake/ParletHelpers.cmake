# parlet_add_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library whose headers are included from the repository root ("Hub/Config.h").
function(parlet_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE parlet_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# parlet_add_test(<target> [ONE_RUN] SOURCES ... [DEPS ...])
# One GoogleTest binary per library, registered with CTest. Tests run from the
# project root so that fixtures are found at ../shared. With ONE_RUN the binary is one CTest test,
# so that its tests share what the suite starts once (a desktop session).
function(parlet_add_test target)
  cmake_parse_arguments(ARG "ONE_RUN" "" "SOURCES;DEPS" ${ARGN})
  if(NOT PARLET_BUILD_TESTS)
    parlet_left_out(${ARG_SOURCES})
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  if(PARLET_SANITIZE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testsupport/SoundPluginPins.cpp)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} parlet_testsupport parlet_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_ONE_RUN)
    add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "PARLET_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    return()
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "PARLET_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# Libraries a folder may name before they exist: layers whose folder has no sources yet
# (platform/Desktop, which only the desktop front links).
# Any other dependency must be a target by the time the folder names it.
set(PARLET_OPTIONAL_DEPS platform_desktop)

# _parlet_existing_deps(<out-var> <what> [deps ...])
# The dependencies that can be linked now. A name that looks like a target ("hub", "ICU::uc") and is
# none stops the configure step with the folder and the name, unless PARLET_OPTIONAL_DEPS lists it
# (then it is left out). Flags ("-lfoo"), paths and generator expressions pass through.
function(_parlet_existing_deps out what)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(kept)
  foreach(dep IN LISTS ARGN)
    if(TARGET ${dep} OR NOT dep MATCHES "^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z0-9_.+-]+)?$")
      list(APPEND kept ${dep})
    elseif(NOT dep IN_LIST PARLET_OPTIONAL_DEPS)
      message(FATAL_ERROR "${folder}: ${what} '${dep}' is not a target. Check the name and that its folder "
                          "comes earlier in the top-level list; a library that may be absent belongs in "
                          "PARLET_OPTIONAL_DEPS (cmake/ParletHelpers.cmake).")
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# parlet_folder_library(<target> SOURCES ... [TESTS ...] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# The library of one folder, from the sources listed (relative to the folder), and a test binary
# <target>_tests from the tests listed. Dependencies are checked as above, also when no source is
# listed; then the function does nothing. A source file of the folder in neither list stops the
# configure step (parlet_require_sources_listed).
function(parlet_folder_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  _parlet_existing_deps(deps dependency ${ARG_DEPS})
  _parlet_existing_deps(private_deps "private dependency" ${ARG_PRIVATE_DEPS})
  if(PARLET_BUILD_TESTS)
    _parlet_existing_deps(test_deps "test dependency" ${ARG_TEST_DEPS})
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  set_property(DIRECTORY PROPERTY PARLET_FOLDER_LIBRARY ${target})
  parlet_add_library(${target} SOURCES ${ARG_SOURCES} DEPS ${deps} PRIVATE_DEPS ${private_deps})
  if(ARG_TESTS)
    parlet_add_test(${target}_tests SOURCES ${ARG_TESTS} DEPS ${target} ${test_deps})
  endif()
endfunction()

# parlet_left_out(<file>...)
# Names source files of the folder (relative to it) that this configuration builds into no target:
# those of a target it leaves out (an option off, a package missing), named where the target would
# be made, so that the check below knows them.
function(parlet_left_out)
  foreach(file IN LISTS ARGN)
    get_filename_component(path ${file} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY PARLET_LEFT_OUT_SOURCES ${path})
  endforeach()
endfunction()

# parlet_left_out_folder(<folder>...)
# Names folders (relative to the current one) with a CMakeLists.txt of their own that this
# configuration does not enter (an option off, a target missing), where that is decided, so that
# the check below knows them. What lies below such a folder is not checked.
function(parlet_left_out_folder)
  foreach(folder IN LISTS ARGN)
    get_filename_component(path ${folder} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY PARLET_LEFT_OUT_FOLDERS ${path})
  endforeach()
endfunction()

# parlet_require_sources_listed()
# Called once, at the end of the top-level list. Each folder the configure step entered owns its
# source files (any suffix CMake compiles as C or C++) and those of its sub-folders that have no
# CMakeLists.txt of their own. A file a folder owns that no target builds and parlet_left_out does
# not name stops the configure step, naming the file and the list to add it to: a file added is
# built or refused, never silently left aside. A folder that makes no target in this configuration,
# nor any folder below it (left out whole), is not checked.
function(parlet_require_sources_listed)
  get_property(listed GLOBAL PROPERTY PARLET_LEFT_OUT_SOURCES)
  set(folders ${PROJECT_SOURCE_DIR})
  set(entered)
  set(making)
  while(folders)
    list(POP_FRONT folders folder)
    list(APPEND entered ${folder})
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    if(targets)
      list(APPEND making ${folder})
    endif()
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      get_target_property(base ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\$<")
          cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${base} NORMALIZE OUTPUT_VARIABLE path)
          list(APPEND listed ${path})
        endif()
      endforeach()
    endforeach()
  endwhile()
  _parlet_require_folders_entered("${entered}")
  set(building)
  foreach(folder IN LISTS entered)
    foreach(maker IN LISTS making)
      string(FIND "${maker}/" "${folder}/" at)
      if(at EQUAL 0)
        list(APPEND building ${folder})
        break()
      endif()
    endforeach()
  endforeach()
  set(strays)
  foreach(folder IN LISTS building)
    _parlet_owned_sources(${folder} owned)
    get_property(library DIRECTORY ${folder} PROPERTY PARLET_FOLDER_LIBRARY)
    file(RELATIVE_PATH list_file ${PROJECT_SOURCE_DIR} ${folder}/CMakeLists.txt)
    foreach(path IN LISTS owned)
      if(NOT path IN_LIST listed)
        file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${path})
        if(library)
          string(APPEND strays "\n  ${name}: add it to SOURCES or TESTS of ${library} in ${list_file}")
        else()
          string(APPEND strays "\n  ${name}: add it to a target's sources in ${list_file}, or to "
                               "parlet_left_out where a target this configuration leaves out would take it")
        endif()
      endif()
    endforeach()
  endforeach()
  if(strays)
    message(FATAL_ERROR "Source files in no list, which nothing would build:${strays}")
  endif()
endfunction()

# _parlet_require_folders_entered(<entered folders>)
# A folder with a CMakeLists.txt of its own that no add_subdirectory entered, and that
# parlet_left_out_folder does not name, stops the configure step, naming the list that should enter
# it: a folder added is built or refused, never silently left aside. Folders below it are not looked at.
function(_parlet_require_folders_entered entered)
  get_property(left_out GLOBAL PROPERTY PARLET_LEFT_OUT_FOLDERS)
  set(strays)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    file(GLOB children LIST_DIRECTORIES true ${folder}/*)
    foreach(child IN LISTS children)
      get_filename_component(name ${child} NAME)
      if(NOT IS_DIRECTORY ${child} OR IS_SYMLINK ${child} OR name MATCHES "^\\." OR child IN_LIST left_out
         OR EXISTS ${child}/CMakeCache.txt OR child STREQUAL CMAKE_BINARY_DIR
         OR (folder STREQUAL PROJECT_SOURCE_DIR AND name STREQUAL "build"))
        continue()
      endif()
      if(EXISTS ${child}/CMakeLists.txt AND NOT child IN_LIST entered)
        # The list that would enter it: that of the nearest folder above that was entered.
        set(above ${folder})
        while(NOT above IN_LIST entered)
          get_filename_component(above ${above} DIRECTORY)
        endwhile()
        file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${child})
        file(RELATIVE_PATH list_file ${PROJECT_SOURCE_DIR} ${above}/CMakeLists.txt)
        string(APPEND strays "\n  ${name}/CMakeLists.txt: enter it with add_subdirectory in ${list_file}, or name "
                             "it with parlet_left_out_folder where this configuration leaves it out")
        continue()
      endif()
      list(APPEND folders ${child})
    endforeach()
  endwhile()
  if(strays)
    message(FATAL_ERROR "Folders with a list of their own that no list enters, which nothing would build:${strays}")
  endif()
endfunction()

# _parlet_owned_sources(<folder> <out-var>)
# The C and C++ source files of the folder and of its sub-folders without a CMakeLists.txt of their
# own, leaving out hidden folders, build trees (a CMakeCache.txt, the build folder) and links.
function(_parlet_owned_sources folder out)
  set(patterns)
  foreach(suffix IN LISTS CMAKE_CXX_SOURCE_FILE_EXTENSIONS CMAKE_C_SOURCE_FILE_EXTENSIONS)
    list(APPEND patterns ${folder}/*.${suffix})
  endforeach()
  file(GLOB found LIST_DIRECTORIES false ${patterns})
  file(GLOB children LIST_DIRECTORIES true ${folder}/*)
  foreach(child IN LISTS children)
    get_filename_component(name ${child} NAME)
    if(NOT IS_DIRECTORY ${child} OR IS_SYMLINK ${child} OR name MATCHES "^\\." OR EXISTS ${child}/CMakeLists.txt
       OR EXISTS ${child}/CMakeCache.txt OR child STREQUAL CMAKE_BINARY_DIR
       OR (folder STREQUAL PROJECT_SOURCE_DIR AND name STREQUAL "build"))
      continue()
    endif()
    _parlet_owned_sources(${child} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# parlet_leave_out_qt_leaks(<target>...)
# In the sanitizer build, compiles the leak suppressions of Qt's own process-wide objects into each Qt
# program, as into the tests, so that it exits without a leak report of Qt's making.
function(parlet_leave_out_qt_leaks)
  if(PARLET_SANITIZE)
    foreach(target IN LISTS ARGN)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/Desktop/tests/LeakSuppressions.cpp)
    endforeach()
  endif()
endfunction()
