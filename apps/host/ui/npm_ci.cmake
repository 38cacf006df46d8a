# Runs `npm ci` only when package-lock.json differs from the one the present
# node_modules was installed from, so build folders share one install.
#   cmake -DNPM=<npm> -DUI=<ui folder> -DSTAMP=<stamp file> -P npm_ci.cmake
file(SHA256 "${UI}/package-lock.json" lock_hash)
set(marker "${UI}/node_modules/.qv-lock-sha256")
set(installed "")
if(EXISTS "${marker}")
  file(READ "${marker}" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --prefer-offline
                  WORKING_DIRECTORY "${UI}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI}")
  endif()
  file(WRITE "${marker}" "${lock_hash}")
endif()
file(TOUCH "${STAMP}")
