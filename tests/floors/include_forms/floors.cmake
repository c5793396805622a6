# Two floors for the include-form cases: high stands on low.
set(QUILLMERE_FOLDERS "low;high")
set(REACHES_low "")
set(REACHES_high "low")
