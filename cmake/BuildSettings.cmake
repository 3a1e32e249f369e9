# Build settings: where the stub talks to. The defaults point at the local demo service so a default
# build runs completely offline. A maker building for production overrides them on the cmake command line.
set(ZK_API_HOST "127.0.0.20" CACHE STRING "Host of the maker's API server (feed, product pages)")
set(ZK_DOWNLOAD_HOST "127.0.0.21" CACHE STRING "Host of the maker's download server (installers)")
set(ZK_GA_HOST "127.0.0.22" CACHE STRING "Host of the analytics endpoint")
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
set(ZK_SIGNER_PINS "${PROJECT_BINARY_DIR}/demo-pki/ca.pem" CACHE STRING
    "Pinned installer signing keys: PEM files and/or SHA-256 SubjectPublicKeyInfo pins")

configure_file(${PROJECT_SOURCE_DIR}/cmake/BuildSettings.h.in ${PROJECT_BINARY_DIR}/generated/BuildSettings.h @ONLY)
