# libcurl built from Debian's source package with only what ZARNO uses:
# HTTP and HTTPS (HTTP/1.1 and HTTP/2), OpenSSL, zlib for compressed
# answers, the threaded resolver and proxies from the environment.
#
# Debian's own libcurl links about 35 shared libraries (LDAP, Kerberos, RTMP,
# SSH, GnuTLS, IDN, PSL...) that the core never calls; loading them was most
# of the core's start and a good part of its resident memory. This one is a
# static library beside the core's own code; it needs libssl, libcrypto,
# libnghttp2 and libz, nothing else.
#
# The sources are the package's upstream tarball and Debian's patch set (its
# security fixes), both pinned by SHA-256 and fetched once from the Debian
# mirror (ZARNO_DEBIAN_MIRROR names another one) into the build folder. The
# Windows build uses the same sources.
#
# Not yet the default: with it, WebFetchTest.LargeBodiesAreRefusedWithoutReadingThemAll
# fails about one run in two (the fake server gets to write the whole 50 MiB
# body after the client refused it at 10 MiB), which Debian's build of the
# same version never does. Until that is understood the system's libcurl is
# linked; -DZARNO_TRIMMED_CURL=ON builds and links this one.
option(ZARNO_TRIMMED_CURL "Build libcurl from Debian's source with HTTP(S) only and link it" OFF)

if(NOT ZARNO_TRIMMED_CURL)
  find_package(CURL REQUIRED)
  add_library(zarno_curl INTERFACE)
  target_link_libraries(zarno_curl INTERFACE CURL::libcurl)
  return()
endif()

set(ZARNO_CURL_VERSION 7.88.1)
set(ZARNO_CURL_DEBIAN_REVISION 10+deb12u15)
set(ZARNO_CURL_ORIG_SHA256 cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7)
set(ZARNO_CURL_DEBIAN_SHA256 961b78bc48492c5693e4decb352ddd176f343260a8956f48b2887874048ef23b)

set(mirror "$ENV{ZARNO_DEBIAN_MIRROR}")
if(mirror STREQUAL "")
  set(mirror "http://deb.debian.org/debian")
endif()
set(pool "${mirror}/pool/main/c/curl")
set(downloads "${CMAKE_BINARY_DIR}/third_party/downloads")
set(orig "${downloads}/curl_${ZARNO_CURL_VERSION}.orig.tar.gz")
set(debian "${downloads}/curl_${ZARNO_CURL_VERSION}-${ZARNO_CURL_DEBIAN_REVISION}.debian.tar.xz")
set(source_dir "${CMAKE_BINARY_DIR}/third_party/curl-${ZARNO_CURL_VERSION}-${ZARNO_CURL_DEBIAN_REVISION}")

# Fetches `url` to `file` unless a file with the expected hash is there.
function(zarno_fetch_pinned url file sha256)
  if(EXISTS "${file}")
    file(SHA256 "${file}" have)
    if(have STREQUAL sha256)
      return()
    endif()
  endif()
  message(STATUS "Fetching ${url}")
  file(DOWNLOAD "${url}" "${file}.part" EXPECTED_HASH SHA256=${sha256} STATUS status TLS_VERIFY ON)
  list(GET status 0 code)
  if(NOT code EQUAL 0)
    list(GET status 1 reason)
    file(REMOVE "${file}.part")
    message(FATAL_ERROR "Could not fetch ${url}: ${reason} (set ZARNO_DEBIAN_MIRROR to another Debian mirror, "
                        "or configure without -DZARNO_TRIMMED_CURL=ON)")
  endif()
  file(RENAME "${file}.part" "${file}")
endfunction()

if(NOT EXISTS "${source_dir}/.zarno-patched")
  zarno_fetch_pinned("${pool}/curl_${ZARNO_CURL_VERSION}.orig.tar.gz" "${orig}" ${ZARNO_CURL_ORIG_SHA256})
  zarno_fetch_pinned("${pool}/curl_${ZARNO_CURL_VERSION}-${ZARNO_CURL_DEBIAN_REVISION}.debian.tar.xz" "${debian}"
                     ${ZARNO_CURL_DEBIAN_SHA256})
  set(unpack "${CMAKE_BINARY_DIR}/third_party/unpack")
  file(REMOVE_RECURSE "${unpack}" "${source_dir}")
  file(ARCHIVE_EXTRACT INPUT "${orig}" DESTINATION "${unpack}")
  file(RENAME "${unpack}/curl-${ZARNO_CURL_VERSION}" "${source_dir}")
  file(ARCHIVE_EXTRACT INPUT "${debian}" DESTINATION "${source_dir}")
  file(REMOVE_RECURSE "${unpack}")
  # Debian's series in order, up to the patches that only make its GnuTLS
  # and NSS flavours.
  file(STRINGS "${source_dir}/debian/patches/series" series)
  foreach(line IN LISTS series)
    if(line MATCHES "^# Do not add patches below")
      break()
    endif()
    string(STRIP "${line}" patch)
    if(patch STREQUAL "" OR patch MATCHES "^#")
      continue()
    endif()
    execute_process(COMMAND patch -p1 -s -N -i "debian/patches/${patch}" WORKING_DIRECTORY "${source_dir}"
                    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(failed)
      message(FATAL_ERROR "Debian's ${patch} did not apply to curl ${ZARNO_CURL_VERSION}: ${out}")
    endif()
  endforeach()
  file(TOUCH "${source_dir}/.zarno-patched")
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
find_package(ZLIB REQUIRED)

include(ExternalProject)
set(curl_prefix "${CMAKE_BINARY_DIR}/third_party/curl-install")
set(curl_library "${curl_prefix}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}curl${CMAKE_STATIC_LIBRARY_SUFFIX}")
set(curl_toolchain)
if(CMAKE_TOOLCHAIN_FILE)
  set(curl_toolchain -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
endif()
ExternalProject_Add(curl_build
  SOURCE_DIR "${source_dir}"
  BINARY_DIR "${CMAKE_BINARY_DIR}/third_party/curl-build"
  INSTALL_DIR "${curl_prefix}"
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    ${curl_toolchain}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF
    -DPICKY_COMPILER=OFF
    -DHTTP_ONLY=ON
    -DCURL_DISABLE_LDAP=ON
    -DCURL_DISABLE_LDAPS=ON
    -DCURL_USE_OPENSSL=ON
    -DUSE_NGHTTP2=ON
    -DCURL_ZLIB=ON
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
    -DUSE_LIBIDN2=OFF
    -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF
    -DENABLE_THREADED_RESOLVER=ON
    -DENABLE_WEBSOCKETS=OFF
  BUILD_BYPRODUCTS "${curl_library}"
  UPDATE_COMMAND ""
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON)

file(MAKE_DIRECTORY "${curl_prefix}/include")
add_library(zarno_curl STATIC IMPORTED GLOBAL)
set_target_properties(zarno_curl PROPERTIES IMPORTED_LOCATION "${curl_library}")
target_include_directories(zarno_curl INTERFACE "${curl_prefix}/include")
target_compile_definitions(zarno_curl INTERFACE CURL_STATICLIB)
target_link_libraries(zarno_curl INTERFACE OpenSSL::SSL OpenSSL::Crypto PkgConfig::NGHTTP2 ZLIB::ZLIB Threads::Threads)
add_dependencies(zarno_curl curl_build)
