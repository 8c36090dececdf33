# Writes the build-facts source as a configure would and checks its revision: "unknown" when git is
# missing or the tree is no clone, never a command's error text; otherwise "<commit>.<count>.<0|1>".
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P check-build-facts.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/BuildFacts.cmake)
set(CMAKE_SOURCE_DIR ${SOURCE_DIR})
set(PROJECT_VERSION 0.0.0)

function(revision_of case out)
  set(source ${WORK_DIR}/${case}.cpp)
  # Cached build facts of an earlier case must not decide this one.
  unset(TAVRIC_BUILD_FACTS_IDENTITY CACHE)
  tavric_build_facts_source(${source})
  file(READ ${source} text)
  string(REGEX MATCH "kRevision = \"([^\"]*)\"" found "${text}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

set(CMAKE_DISABLE_FIND_PACKAGE_Git TRUE)
revision_of(without-git revision)
if(NOT revision STREQUAL "unknown")
  message(FATAL_ERROR "without git the revision reads '${revision}'")
endif()
set(CMAKE_DISABLE_FIND_PACKAGE_Git FALSE)

set(ENV{GIT_DIR} ${WORK_DIR}/no-such-repository)
revision_of(outside-a-clone revision)
if(NOT revision STREQUAL "unknown")
  message(FATAL_ERROR "outside a clone the revision reads '${revision}'")
endif()
unset(ENV{GIT_DIR})

revision_of(this-tree revision)
if(NOT revision MATCHES "^([0-9a-f]+\\.[0-9]+\\.[01]|unknown)$")
  message(FATAL_ERROR "the revision of this tree reads '${revision}'")
endif()
message(STATUS "revision checks passed (this tree: ${revision})")
