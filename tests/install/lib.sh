# Helpers for the tests of the man pages and the completions: reading the
# roff that scdoc makes of a page, and the help texts of the programs.

# Prints the terms of one section, one per line: the text of a paragraph
# head that a definition is indented under ("\fB-E\fR \fIengine_name\fR"),
# with the roff font changes and escapes taken out ("-E engine_name").
section_terms() {  # roff-file section-name
    awk -v section="$2" '
        /^\.SH / { inside = ($0 == ".SH " section); next }
        inside && $0 == ".RS 4" && previous ~ /^\\f[BI]/ { print previous }
        { previous = $0 }' "$1" | roff_text
}

# The words of the terms that are set in bold, one per line: the options,
# commands or statuses a section defines ("-E" of "-E engine_name").
section_bold_words() {  # roff-file section-name
    awk -v section="$2" '
        /^\.SH / { inside = ($0 == ".SH " section); next }
        inside && $0 == ".RS 4" && previous ~ /^\\fB/ { print previous }
        { previous = $0 }' "$1" |
        grep -o '\\fB[^\\]*\\fR' | sed 's/^\\fB//; s/\\fR$//' | roff_text
}

roff_text() {
    sed 's/\\f[BIR]//g; s/\\&//g; s/\\(aq/'"'"'/g; s/\\-/-/g'
}

# Fails with a message unless the two sorted lists are equal.
same_lists() {  # what-left left-list what-right right-list
    if [ "$(printf '%s\n' "$2" | sort -u)" != "$(printf '%s\n' "$4" | sort -u)" ]; then
        echo "FAIL: $1 and $3 differ:" >&2
        diff <(printf '%s\n' "$2" | sort -u) <(printf '%s\n' "$4" | sort -u) | sed 's/^/    /' >&2
        return 1
    fi
}

# The subsections of a section (scdoc's "## name"), one name a line.
subsection_names() {  # roff-file section-name
    awk -v section="$2" '
        /^\.SH / { inside = ($0 == ".SH " section); next }
        inside && /^\.SS / { sub(/^\.SS /, ""); print }' "$1"
}

# section_bold_words for one subsection of a section.
subsection_bold_words() {  # roff-file section-name subsection-name
    awk -v section="$2" -v subsection="$3" '
        /^\.SH / { inside = ($0 == ".SH " section); here = 0; next }
        inside && /^\.SS / { here = ($0 == ".SS " subsection); next }
        here && $0 == ".RS 4" && previous ~ /^\\fB/ { print previous }
        { previous = $0 }' "$1" |
        grep -o '\\fB[^\\]*\\fR' | sed 's/^\\fB//; s/\\fR$//' | roff_text
}

# The option names of a GLib --help text on standard input, one a line:
# "-D" and "--data-dir" of "  -D, --data-dir=DIR      Keep the ...".
help_options() {
    sed -n '/^[A-Za-z ]*Options:$/,/^$/p' | awk -F '  +' '/^  -/ { print $2 }' |
        grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[ ,]*//'
}

# The commands of a --help text on standard input (its "Commands:" list).
help_commands() {
    sed -n '/^Commands:$/,/^$/s/^  \([a-z][a-z-]*\)  .*/\1/p'
}

# The lines of $1 that are not in $2.
lines_without() {  # list list
    grep -vxF -f <(printf '%s\n' "$2") <<<"$1"
}

# The options among bold words: "--on-error" of "--on-error=pass|fail".
options_of() {  # words
    grep -- '^-' <<<"$1"
}
