#!/bin/bash
# Loads bash-completion and the completion scripts of corvane-client and
# corvane-admin, and checks what a few command lines complete to, as bash
# would ask at a Tab: COMP_WORDS and COMP_CWORD set, the function called.
# Without bash-completion it says so and is skipped.
#   bash check_completion.sh <source folder>
set -u
loader=/usr/share/bash-completion/bash_completion
if [[ ! -r $loader ]]; then
    echo "SKIPPED: bash-completion is missing"
    exit 0
fi
source "$loader"
for program in corvane-client corvane-admin; do
    source "$1/docs/completion/$program.bash" || exit 1
done

# A folder of local files to complete: a file, a folder and a file in it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pics"
touch "$work/notes.txt" "$work/pics/cat.png"
cd "$work" || exit 1

# The sorted completions of a command line whose last word is being typed
# (a line that ends in a blank completes a new, empty word).
completions() {
    local line=$1
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    local function
    function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]-}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}

# Each case: the line typed, then what it must complete to ("" for nothing).
cases=(
    'corvane-client ne|news'
    'corvane-client --json ge|get getdir'
    'corvane-client --host h --port 6500 --log|--login'
    'corvane-client --tls-|--tls-ca --tls-fingerprint'
    'corvane-client news |ls mkbundle mkcat post read rm'
    'corvane-client news rm General.cnz 3 --|--with-replies'
    'corvane-client --nick |'
    'corvane-client --login news r|rename rm'
    'corvane-client account m|modify'
    'corvane-client account modify bob --|--access --name --no-password --password-file'
    'corvane-client account add bob --password-file |notes.txt pics'
    'corvane-client account add bob --access a|admin'
    'corvane-client put |notes.txt pics'
    'corvane-client put notes.txt |'
    'corvane-client get Uploads/a.txt |notes.txt pics'
    'corvane-client getdir Uploads |pics'
    'corvane-client get Uploads/a.txt --|--force'
    'corvane-client --tls-ca no|notes.txt'
    'corvane-admin |account ban broadcast config init kick metrics prefs quit reload status tls who'
    'corvane-admin --dir |pics'
    'corvane-admin --dir pics ac|account'
    'corvane-admin account |add delete list modify show'
    'corvane-admin account add bob --password-file pics/|pics/cat.png'
    'corvane-admin ban temp |lift list'
    'corvane-admin ban add 192.0.2.1 --|--reason'
    'corvane-admin config set |metrics.file metrics.interval tls.certificate tls.key tls.mode web.enabled web.head-timeout'
    'corvane-admin config set web.enabled |false true'
    'corvane-admin config set tls.mode |off on required'
    'corvane-admin config set tls.key |notes.txt pics'
    'corvane-admin tls init --|--days --force --name'
    'corvane-admin init |pics'
    'corvane-admin init new --|--admin --no-guest --password-file'
    'corvane-admin quit --|--now --polite'
    'corvane-admin who --|--json'
)
failed=0
for case in "${cases[@]}"; do
    line=${case%%|*}
    expected=${case#*|}
    got=$(completions "$line")
    if [[ $got != "$expected" ]]; then
        echo "\"$line\" completes to \"$got\", not \"$expected\""
        failed=1
    fi
done
[[ $failed == 0 ]] && echo "${#cases[@]} completions as expected"
exit $failed
