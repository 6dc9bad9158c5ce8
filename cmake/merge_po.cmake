# Joins the .po files of one text domain (PO_FILES, separated by "|") into
# OUTPUT under one header: each file may carry its own header or none. msgfmt
# then refuses a text that two files translate.
string(REPLACE "|" ";" files "${PO_FILES}")
set(out "msgid \"\"\nmsgstr \"\"\n\"MIME-Version: 1.0\\n\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Content-Transfer-Encoding: 8bit\\n\"\n")
foreach(file IN LISTS files)
  file(READ "${file}" content)
  string(REGEX REPLACE "(^|\n)msgid \"\"\nmsgstr \"\"\n(\"[^\n]*\"\n)*" "\\1" content "${content}")
  string(APPEND out "\n# from ${file}\n${content}\n")
endforeach()
file(WRITE "${OUTPUT}" "${out}")
