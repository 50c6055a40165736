# Warning and sanitizer flags shared by the product, tests, benchmarks and fuzz targets.
set(HOST_WARNINGS -Wall -Wextra)
if(HOST_WERROR)
  list(APPEND HOST_WARNINGS -Werror)
endif()

if(HOST_SANITIZE)
  set(_san "-fsanitize=${HOST_SANITIZE}")
  if(HOST_SANITIZE MATCHES "undefined")
    string(APPEND _san " -fno-sanitize-recover=all")
  endif()
  string(APPEND CMAKE_C_FLAGS " ${_san} -fno-omit-frame-pointer")
  string(APPEND CMAKE_CXX_FLAGS " ${_san} -fno-omit-frame-pointer")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_san}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${_san}")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS " ${_san}")
endif()

# Product code: no exceptions, no RTTI.
function(host_product_target target)
  target_compile_options(${target} PRIVATE ${HOST_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()
