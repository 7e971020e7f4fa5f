#!/bin/bash
# Stands in for a program the command-line tool runs (systemctl, launchctl, powershell, tail, xdg-open, cmd),
# installed under that program's name. Appends one line to $ORVANTA_STUB_LOG: its name and arguments, separated by tabs.
# Exits with $ORVANTA_STUB_EXIT_<name> (dashes as underscores; 0 when unset), printing $ORVANTA_STUB_ERROR on
# standard error when that is not 0. As xdg-open it also asks the address it was given for "/" and records the
# reply's status line, so a test can tell whether the dashboard answered before the browser was opened.
name=$(basename "$0")
line=$name
for argument in "$@"; do
    line+=$'\t'$argument
done
if [[ $name == xdg-open && $1 =~ ^http://([^:/]+):([0-9]+)$ ]]; then
    status="no answer"
    if exec 3<>"/dev/tcp/${BASH_REMATCH[1]}/${BASH_REMATCH[2]}" 2>/dev/null; then
        printf 'GET / HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" >&3
        IFS= read -r -t 5 status <&3 || status="no answer"
        exec 3>&-
    fi
    line+=$'\t'${status%$'\r'}
fi
if [[ -n ${ORVANTA_STUB_LOG:-} ]]; then
    printf '%s\n' "$line" >>"$ORVANTA_STUB_LOG"
fi
exit_variable=ORVANTA_STUB_EXIT_${name//-/_}
code=${!exit_variable:-0}
if [[ $code != 0 && -n ${ORVANTA_STUB_ERROR:-} ]]; then
    printf '%s\n' "$ORVANTA_STUB_ERROR" >&2
fi
exit "$code"
