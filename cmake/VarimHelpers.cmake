# varim_area_library(NAME DIR [DEPS ...])
# A static library of every .cpp file directly inside DIR. Include paths are
# rooted at the repository, so headers are included as "tovik/x.h",
# "varim/values/eq_data.h" and so on.
function(varim_area_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    # An area without sources yet still gives a real library, so that the
    # links between areas need no special cases.
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_empty} "namespace { [[maybe_unused]] int ${name}_empty; }\n")
    set(_srcs ${_empty})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# varim_area_tests(AREA [DEPS ...])
# One GoogleTest executable per tests/AREA/test_*.cpp, each registered with
# CTest under AREA.<file stem>. Files tests/AREA/*_support.cpp are linked
# into every test of that area (shared fixtures).
function(varim_area_tests area)
  # Nested areas (kosp/runtime) give target names with "_" for "/".
  string(REPLACE "/" "_" _area_name ${area})
  string(REPLACE "/" "." _test_prefix ${area})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/test_*.cpp)
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*_support.cpp)
  # Every test executable of the area, to build them together in parallel
  # (make runs the targets named on its command line one after another).
  add_custom_target(${_area_name}_tests)
  set(_support_lib "")
  if(_support)
    # Compiled once, linked into every test of the area.
    set(_support_lib ${_area_name}_test_support)
    add_library(${_support_lib} STATIC ${_support})
    target_include_directories(${_support_lib} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${_support_lib} PUBLIC ${ARGN} GTest::gtest GTest::gmock Threads::Threads)
    target_compile_definitions(${_support_lib} PRIVATE
      VARIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VARIM_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${area}")
  endif()
  foreach(_t ${_tests})
    get_filename_component(_stem ${_t} NAME_WE)
    set(_exe ${_area_name}_${_stem})
    add_executable(${_exe} ${_t})
    target_include_directories(${_exe} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${_exe} PRIVATE ${_support_lib} ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_definitions(${_exe} PRIVATE
      VARIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VARIM_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${area}")
    add_dependencies(${_area_name}_tests ${_exe})
    add_test(NAME ${_test_prefix}.${_stem} COMMAND ${_exe})
    set_tests_properties(${_test_prefix}.${_stem} PROPERTIES TIMEOUT 300 LABELS ${_area_name})
  endforeach()
endfunction()

# varim_pkg_isystem_as_include(TARGET...)
# FindPkgConfig takes a module's "-isystem DIR" (libzmq's names one) as an
# include directory on the first configure but as a compile option on every
# later one, so a second configure would change the flags of every object
# that uses the module and rebuild them all. Each such directory is made an
# include directory every time.
function(varim_pkg_isystem_as_include)
  foreach(_target ${ARGN})
    if(NOT TARGET ${_target})
      continue()
    endif()
    get_target_property(_options ${_target} INTERFACE_COMPILE_OPTIONS)
    if(NOT _options)
      continue()
    endif()
    set(_kept "")
    set(_dirs "")
    set(_next_is_dir FALSE)
    foreach(_option IN LISTS _options)
      if(_next_is_dir)
        list(APPEND _dirs "${_option}")
        set(_next_is_dir FALSE)
      elseif(_option STREQUAL "-isystem")
        set(_next_is_dir TRUE)
      elseif(_option MATCHES "^-isystem(.+)")
        list(APPEND _dirs "${CMAKE_MATCH_1}")
      else()
        list(APPEND _kept "${_option}")
      endif()
    endforeach()
    set_property(TARGET ${_target} PROPERTY INTERFACE_COMPILE_OPTIONS "${_kept}")
    set_property(TARGET ${_target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_dirs})
  endforeach()
endfunction()
