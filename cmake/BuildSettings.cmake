# Build settings: where the stub talks to. The defaults point at the local demo service so a default
# build runs completely offline. A maker building for production overrides them on the cmake command line.
#
# The demo service listens on 127.0.0.20 (API), .21 (downloads) and .22 (analytics). The Windows stub
# reaches it by the names below instead, which the demo and the end-to-end test under Wine map to
# those addresses in a private /etc/hosts: WinHTTP under Wine refuses a certificate issued for an IP
# address. The Linux tree's Windows configuration package (resources/) takes the same names.
set(ZK_DEMO_HOST_NAMES "127.0.0.20=api.zorkan.test;127.0.0.21=dl.zorkan.test;127.0.0.22=ga.zorkan.test")
# zk_windows_host(OUT HOST): the name the Windows stub uses for HOST (a demo address's name, else HOST).
function(zk_windows_host out host)
  set(_name ${host})
  foreach(_pair IN LISTS ZK_DEMO_HOST_NAMES)
    string(REPLACE "=" ";" _pair "${_pair}")
    list(GET _pair 0 _ip)
    list(GET _pair 1 _n)
    if(host STREQUAL _ip)
      set(_name ${_n})
    endif()
  endforeach()
  set(${out} ${_name} PARENT_SCOPE)
endfunction()
set(_api 127.0.0.20)
set(_download 127.0.0.21)
set(_ga 127.0.0.22)
if(WIN32)
  zk_windows_host(_api ${_api})
  zk_windows_host(_download ${_download})
  zk_windows_host(_ga ${_ga})
endif()
set(ZK_API_HOST "${_api}" CACHE STRING "Host of the maker's API server (feed, product pages)")
set(ZK_DOWNLOAD_HOST "${_download}" CACHE STRING "Host of the maker's download server (installers)")
set(ZK_GA_HOST "${_ga}" CACHE STRING "Host of the analytics endpoint")
set(ZK_GA_MEASUREMENT_ID "G-DEMO000001" CACHE STRING "Analytics measurement id")
# The API secret is never committed: give it with -DZK_GA_API_SECRET=... or in the environment at configure time.
if(NOT DEFINED ZK_GA_API_SECRET)
  if(DEFINED ENV{ZK_GA_API_SECRET})
    set(ZK_GA_API_SECRET "$ENV{ZK_GA_API_SECRET}" CACHE STRING "Analytics API secret")
  else()
    set(ZK_GA_API_SECRET "demo-secret" CACHE STRING "Analytics API secret")
  endif()
endif()

# The maker's installer signing keys: an installer runs only when its certificate chain holds one of
# them. A list of PEM files (every certificate or public key in them is pinned) and/or pins of 64
# hexadecimal digits (SHA-256 of the DER SubjectPublicKeyInfo, as `zksign --pins` prints them).
# The default pins the demo code-signing CA that the build makes in <build>/demo-pki. Empty: the stub
# carries no pin and refuses every installer.
# The Windows build's default is the CA of its own demo signer (cmake/windows/DemoSigning.cmake), which
# signs its demo installer.
set(_pins "${PROJECT_BINARY_DIR}/demo-pki/ca.pem")
if(WIN32)
  set(_pins "${PROJECT_BINARY_DIR}/demo-pki-windows/ca.pem")
endif()
set(ZK_SIGNER_PINS "${_pins}" CACHE STRING
    "Pinned installer signing keys: PEM files and/or SHA-256 SubjectPublicKeyInfo pins")
# A Windows tree configured before it had defaults of its own keeps the Linux ones in its cache: the
# demo addresses (refused by WinHTTP under Wine for TLS) and the Linux demo CA (which signs no Windows
# installer). Say so rather than build a stub that cannot install the demo.
if(WIN32)
  set(_stale)
  foreach(_h ZK_API_HOST ZK_DOWNLOAD_HOST ZK_GA_HOST)
    zk_windows_host(_n "${${_h}}")
    if(NOT _n STREQUAL "${${_h}}")
      list(APPEND _stale "-D${_h}=${_n}")
    endif()
  endforeach()
  if(ZK_SIGNER_PINS STREQUAL "${PROJECT_BINARY_DIR}/demo-pki/ca.pem")
    list(APPEND _stale "-DZK_SIGNER_PINS=${_pins}")
  endif()
  if(_stale)
    list(JOIN _stale " " _stale)
    message(WARNING "This Windows tree keeps the Linux tree's demo settings from an older cache; the demo and "
                    "its end-to-end tests need the Windows ones: reconfigure with ${_stale}")
  endif()
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/BuildSettings.h.in ${PROJECT_BINARY_DIR}/generated/BuildSettings.h @ONLY)
