# For scripts/demo.sh on a tree whose top CMakeLists.txt does not add the
# examples itself: included right after project() through
# CMAKE_PROJECT_INCLUDE. Targets named here are resolved at generation.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/examples)
