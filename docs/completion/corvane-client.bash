# bash completion for corvane-client: its options, its commands and theirs,
# and file names where a local file is asked for (server paths are not
# completed: that would log in at every Tab).

_corvane_client()
{
    local cur prev words cword
    _init_completion || return

    local valued='--host --port --login --password-file --nick --icon --tls-fingerprint --tls-ca
--name --access --reply-to'
    case $prev in
        --password-file | --tls-ca)
            _filedir
            return
            ;;
        --host)
            _known_hosts_real -- "$cur"
            return
            ;;
        --access)
            COMPREPLY=($(compgen -W 'guest user admin' -- "$cur"))
            return
            ;;
        --port | --login | --nick | --icon | --tls-fingerprint | --name | --reply-to)
            return
            ;;
    esac

    # The command and the words after it, past every option and its value.
    local i command="" args=()
    for ((i = 1; i < cword; i++)); do
        if [[ " ${valued//$'\n'/ } " == *" ${words[i]} "* ]]; then
            ((i++))
        elif [[ ${words[i]} != -* ]]; then
            if [[ -z $command ]]; then command=${words[i]}; else args+=("${words[i]}"); fi
        fi
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--host --port --login --password-file --nick --icon
                --json --quiet --tls --tls-fingerprint --tls-ca --accept-new --help
                --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'who chat me listen msg broadcast ls info get put getdir
                mkdir rm mv rename alias news kick userinfo account' -- "$cur"))
        fi
        return
    fi

    # What the command takes: its options, and for its words in turn either
    # a list of verbs, "file", "folder" or nothing.
    local options="" positional=()
    case $command in
        get) options=--force positional=("" file) ;;
        getdir) options=--force positional=("" folder) ;;
        put) positional=(file) ;;
        kick) options='--temp-ban --ban' ;;
        news)
            positional=('ls read post rm mkbundle mkcat')
            case ${args[0]-} in
                post) options=--reply-to ;;
                rm) options=--with-replies ;;
            esac
            ;;
        account)
            positional=('add modify show delete')
            case ${args[0]-} in
                add) options='--name --password-file --access' ;;
                modify) options='--name --password-file --no-password --access' ;;
            esac
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case ${positional[${#args[@]}]-} in
        "") ;;
        file) _filedir ;;
        folder) _filedir -d ;;
        *) COMPREPLY=($(compgen -W "${positional[${#args[@]}]}" -- "$cur")) ;;
    esac
} &&
    complete -F _corvane_client corvane-client
