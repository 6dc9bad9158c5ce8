# Merges the .po files of one text domain (PO_FILES, separated by "|") into
# OUTPUT. Each file carries its own header; a text that two files translate is
# refused, so that no engineer's translation silently hides another's.
string(REPLACE "|" ";" files "${PO_FILES}")
list(LENGTH files count)
if(count GREATER 1)
  execute_process(COMMAND ${MSGCAT} --more-than=1 --no-wrap --no-location ${files}
                  OUTPUT_VARIABLE shared RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msgcat failed on ${PO_FILES}")
  endif()
  string(REGEX MATCHALL "\nmsgid \"[^\n]+\"" duplicates "\n${shared}")
  list(FILTER duplicates EXCLUDE REGEX "^\nmsgid \"\"$")
  if(duplicates)
    string(REPLACE "\n" " " duplicates "${duplicates}")
    message(FATAL_ERROR "Texts translated in more than one file of a domain:${duplicates}")
  endif()
endif()
execute_process(COMMAND ${MSGCAT} --use-first -o ${OUTPUT} ${files} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "msgcat failed on ${PO_FILES}")
endif()
