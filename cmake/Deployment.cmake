# Server host names are deployment values. The defaults are placeholders under .example; a real
# deployment sets them when configuring (cmake -DDODAR_VEMRA_HOST=...).
set(DODAR_VEMRA_HOST "auth.dodar.example" CACHE STRING "Certificate-authentication and user-registration server")
set(DODAR_NORL_HOST "app.dodar.example" CACHE STRING "Application server (production)")
set(DODAR_NORL_DEV_HOST "app-dev.dodar.example" CACHE STRING "Application server (development)")
set(DODAR_BOSHI_HOST "boshi.example" CACHE STRING "Mother-and-child service")
set(DODAR_HELP_HOST "help.dodar.example" CACHE STRING "Help pages")
set(DODAR_VIDEO_NEWUSER_URL "https://video.example/watch?v=dodar-newuser" CACHE STRING "Explanatory video for new users")
set(DODAR_VIDEO_EXTUSER_URL "https://video.example/watch?v=dodar-extuser" CACHE STRING "Explanatory video for existing users")
set(DODAR_CONTACT_TEL "0120-000-000" CACHE STRING "Contact desk telephone number shown in messages")

# Loopback ports of the server simulator in the demo profile.
set(DODAR_SIM_RUREZ_PORT 28441 CACHE STRING "")
set(DODAR_SIM_DODAR_PORT 28442 CACHE STRING "")
set(DODAR_SIM_BOSHI_PORT 28443 CACHE STRING "")

set(DODAR_TESTPKI_DIR "${CMAKE_BINARY_DIR}/testpki")
if(DODAR_PROFILE STREQUAL "demo" OR DODAR_WITH_TESTS)
  if(NOT EXISTS "${DODAR_TESTPKI_DIR}/ca.pem")
    execute_process(
      COMMAND "${CMAKE_SOURCE_DIR}/scripts/gen-test-pki" "${DODAR_TESTPKI_DIR}"
        "${DODAR_VEMRA_HOST}" "${DODAR_NORL_HOST}" "${DODAR_NORL_DEV_HOST}" "${DODAR_BOSHI_HOST}"
      RESULT_VARIABLE pki_rc)
    if(NOT pki_rc EQUAL 0)
      message(FATAL_ERROR "generating the test PKI failed")
    endif()
  endif()
endif()

if(DODAR_PROFILE STREQUAL "demo")
  file(READ "${DODAR_TESTPKI_DIR}/ca.pem" DODAR_TRUSTED_CA_PEM)
  set(DODAR_CONNECT_TO
    "${DODAR_VEMRA_HOST}:443:127.0.0.1:${DODAR_SIM_RUREZ_PORT}"
    "${DODAR_VEMRA_HOST}:8443:127.0.0.1:${DODAR_SIM_RUREZ_PORT}"
    "${DODAR_NORL_HOST}:443:127.0.0.1:${DODAR_SIM_DODAR_PORT}"
    "${DODAR_NORL_DEV_HOST}:443:127.0.0.1:${DODAR_SIM_DODAR_PORT}"
    "${DODAR_BOSHI_HOST}:443:127.0.0.1:${DODAR_SIM_BOSHI_PORT}")
  set(DODAR_DEMO_PROFILE 1)
elseif(DODAR_PROFILE STREQUAL "production")
  set(DODAR_TRUSTED_CA_PEM "")
  set(DODAR_CONNECT_TO "")
  set(DODAR_DEMO_PROFILE 0)
else()
  message(FATAL_ERROR "DODAR_PROFILE must be production or demo")
endif()

set(DODAR_CONNECT_TO_INIT "")
foreach(entry IN LISTS DODAR_CONNECT_TO)
  string(APPEND DODAR_CONNECT_TO_INIT "    \"${entry}\",\n")
endforeach()
configure_file("${CMAKE_SOURCE_DIR}/cmake/Deployment.cpp.in" "${CMAKE_BINARY_DIR}/generated/Deployment.cpp" @ONLY)
