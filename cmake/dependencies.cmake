# Debian 12 packages; scripts/setup installs them.
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)

# Boost.Asio is header-only here; keep its definitions in one place.
add_library(zarno_asio INTERFACE)
target_link_libraries(zarno_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(zarno_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)

# HTTP(S): a trimmed libcurl built from pinned sources (fuzz builds take no
# HTTP code).
if(NOT ZARNO_FUZZ)
  include(${CMAKE_CURRENT_LIST_DIR}/curl.cmake)
endif()
