# Version texts for the banner and the ".version.json" section of the executable.
set(HOST_FILE_VERSION "${PROJECT_VERSION}.0")
set(HOST_PRODUCT_VERSION "${PROJECT_VERSION}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/hostversion.h.in
  ${CMAKE_BINARY_DIR}/generated/hostversion.h @ONLY)
