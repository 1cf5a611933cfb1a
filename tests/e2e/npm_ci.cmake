# Installs playwright-core from the lockfile when it is not there yet (CI starts without it).
if(NOT EXISTS "${DIR}/node_modules/playwright-core/package.json")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed: ${rc}")
  endif()
endif()
