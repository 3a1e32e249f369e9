# Authenticode signing of the Windows build's programs with a demo code-signing CA made in the build
# tree (<build>/demo-pki-windows, never committed), as the Linux build makes its own demo CA: an RSA
# CA and a signer under it with the code-signing usage. RSA rather than the Linux tree's EC keys: Wine's
# WinVerifyTrust refuses a chain with ECDSA certificate signatures (TRUST_E_CERT_SIGNATURE), so a
# program signed by the Linux demo signer does not verify under Wine. The pins of both keys (SHA-256 of the DER
# SubjectPublicKeyInfo, the form of resource 107) are written beside them, ca.pin and signer.pin, for
# a stub that is to run programs signed this way.
#
#   zk_sign_windows_program(target)  signs the built program of `target` in place after each link
#                                    (scripts/sign-exe.sh over osslsigncode) with the demo signer.
#
# Whoever checks such a program needs the demo CA (ZK_WINDOWS_DEMO_CA, PEM) among the trusted roots;
# the tests put it into the Wine prefix's CurrentUser Root store themselves.
set(ZK_WINDOWS_DEMO_PKI ${PROJECT_BINARY_DIR}/demo-pki-windows CACHE INTERNAL "Windows demo code-signing CA and signer")
set(ZK_WINDOWS_DEMO_CA ${ZK_WINDOWS_DEMO_PKI}/ca.pem CACHE INTERNAL "Trust anchor of the demo-signed Windows programs")

find_program(ZK_OPENSSL_PROGRAM openssl)
find_program(ZK_OSSLSIGNCODE osslsigncode)

# zk_make_signing_cert(DIR NAME SUBJECT [CA path] [EKU usage] [DAYS n] [SELF_SIGNED_LEAF]): DIR/NAME.pem
# and DIR/NAME.key, an RSA certificate: a leaf issued by <CA path>.pem/.key with the extended key usage
# EKU (default codeSigning); without CA a self-signed CA, or with SELF_SIGNED_LEAF a self-signed leaf.
# Also DIR/NAME.pin, the pin of its key.
function(zk_make_signing_cert dir name subject)
  cmake_parse_arguments(ARG "SELF_SIGNED_LEAF" "CA;EKU;DAYS" "" ${ARGN})
  if(NOT ARG_EKU)
    set(ARG_EKU codeSigning)
  endif()
  if(NOT ARG_DAYS)
    set(ARG_DAYS 825)
  endif()
  set(_req ${ZK_OPENSSL_PROGRAM} req -x509 -newkey rsa:2048 -sha256 -nodes -keyout ${dir}/${name}.key
           -out ${dir}/${name}.pem -days ${ARG_DAYS} -subj "/CN=${subject}")
  set(_deps)
  if(ARG_CA)
    list(APPEND _req -CA ${ARG_CA}.pem -CAkey ${ARG_CA}.key
         -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature"
         -addext "extendedKeyUsage=${ARG_EKU}")
    set(_deps ${ARG_CA}.pem ${ARG_CA}.key)
  elseif(ARG_SELF_SIGNED_LEAF)
    list(APPEND _req -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature"
         -addext "extendedKeyUsage=${ARG_EKU}")
  else()
    list(APPEND _req -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
  endif()
  add_custom_command(
    OUTPUT ${dir}/${name}.pem ${dir}/${name}.key ${dir}/${name}.pin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${_req}
    COMMAND sh -c "'${ZK_OPENSSL_PROGRAM}' x509 -in '${dir}/${name}.pem' -noout -pubkey | '${ZK_OPENSSL_PROGRAM}' pkey -pubin -outform DER | '${ZK_OPENSSL_PROGRAM}' dgst -sha256 -r | cut -c1-64 > '${dir}/${name}.pin'"
    DEPENDS ${_deps}
    COMMENT "Making the signing certificate ${name} (${subject})"
    VERBATIM)
endfunction()

if(ZK_OPENSSL_PROGRAM)
  zk_make_signing_cert(${ZK_WINDOWS_DEMO_PKI} ca "Zorkan Demo Windows Code Signing CA" DAYS 3650)
  zk_make_signing_cert(${ZK_WINDOWS_DEMO_PKI} signer "Zorkan Demo Windows Code Signing" CA ${ZK_WINDOWS_DEMO_PKI}/ca)
  add_custom_target(zk_windows_demo_pki DEPENDS ${ZK_WINDOWS_DEMO_PKI}/signer.pem ${ZK_WINDOWS_DEMO_PKI}/ca.pin
                                                ${ZK_WINDOWS_DEMO_PKI}/signer.pin)
endif()

# zk_sign_program_file(IN OUT CERT KEY [CHAIN pem] [DEPENDS ...]): a custom command that writes OUT, the
# file IN signed with CERT and KEY (PEM), carrying the certificates of CHAIN.
function(zk_sign_program_file in out cert key)
  cmake_parse_arguments(ARG "" "CHAIN" "DEPENDS" ${ARGN})
  set(_chain)
  if(ARG_CHAIN)
    set(_chain --chain ${ARG_CHAIN})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sign-exe.sh --cert ${cert} --key ${key} ${_chain} ${in} ${out}
    DEPENDS ${in} ${cert} ${key} ${ARG_CHAIN} ${PROJECT_SOURCE_DIR}/scripts/sign-exe.sh ${ARG_DEPENDS}
    COMMENT "Signing ${out}"
    VERBATIM)
endfunction()

function(zk_sign_windows_program target)
  if(NOT ZK_OPENSSL_PROGRAM OR NOT ZK_OSSLSIGNCODE)
    message(FATAL_ERROR "zk_sign_windows_program(${target}) needs openssl and osslsigncode (scripts/setup.sh installs them)")
  endif()
  add_dependencies(${target} zk_windows_demo_pki)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sign-exe.sh --cert ${ZK_WINDOWS_DEMO_PKI}/signer.pem
            --key ${ZK_WINDOWS_DEMO_PKI}/signer.key $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} with the demo code-signing certificate"
    VERBATIM)
endfunction()
