# The build facts (version, date, time, host, revision) in one generated source. It is written
# only when its content changes, and the date and time are those of the first configure that saw
# this revision, so configuring an unchanged tree again rebuilds nothing.
function(tavric_build_facts_source out)
  set(revision "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    RESULT_VARIABLE commit_status OUTPUT_VARIABLE commit
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(commit_status EQUAL 0)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                      OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      # 0 for a clean tree, 1 with local changes.
      execute_process(COMMAND ${GIT_EXECUTABLE} diff --quiet HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                      RESULT_VARIABLE dirty ERROR_QUIET)
      if(NOT dirty EQUAL 0)
        set(dirty 1)
      endif()
      set(revision "${commit}.${count}.${dirty}")
    endif()
  endif()
  cmake_host_system_information(RESULT host QUERY HOSTNAME)

  set(identity "${PROJECT_VERSION}|${host}|${revision}")
  if(NOT identity STREQUAL TAVRIC_BUILD_FACTS_IDENTITY)
    string(TIMESTAMP date "%Y-%m-%d")
    string(TIMESTAMP time "%H:%M:%S")
    set(TAVRIC_BUILD_FACTS_IDENTITY "${identity}" CACHE INTERNAL "")
    set(TAVRIC_BUILD_FACTS_DATE "${date}" CACHE INTERNAL "")
    set(TAVRIC_BUILD_FACTS_TIME "${time}" CACHE INTERNAL "")
  endif()

  set(TAVRIC_VERSION "${PROJECT_VERSION}")
  set(TAVRIC_BUILD_HOST "${host}")
  set(TAVRIC_REVISION "${revision}")
  set(TAVRIC_BUILD_DATE "${TAVRIC_BUILD_FACTS_DATE}")
  set(TAVRIC_BUILD_TIME "${TAVRIC_BUILD_FACTS_TIME}")
  # configure_file leaves the file untouched when the text is the same.
  configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildFacts.cpp.in ${out} @ONLY)
endfunction()
