# TAVRIC_SANITIZER: "address" (AddressSanitizer with UndefinedBehaviorSanitizer),
# "thread" (ThreadSanitizer) or empty.
set(TAVRIC_SANITIZER "" CACHE STRING "address, thread or empty")

if(TAVRIC_SANITIZER STREQUAL "address")
  set(_san -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
elseif(TAVRIC_SANITIZER STREQUAL "thread")
  set(_san -fsanitize=thread)
elseif(NOT TAVRIC_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TAVRIC_SANITIZER must be address, thread or empty")
endif()

if(_san)
  add_compile_options(${_san} -fno-omit-frame-pointer)
  add_link_options(${_san})
endif()
