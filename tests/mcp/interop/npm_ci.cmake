# Copies the client and its pinned manifest into CLIENT_DIR and installs exactly what the lock
# file names.
file(MAKE_DIRECTORY ${CLIENT_DIR})
file(COPY ${SOURCE_DIR}/package.json ${SOURCE_DIR}/package-lock.json ${SOURCE_DIR}/interop.mjs
     DESTINATION ${CLIENT_DIR})
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY ${CLIENT_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${rc})")
endif()
