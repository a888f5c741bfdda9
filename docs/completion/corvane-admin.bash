# bash completion for corvane-admin: --dir, the commands and their verbs and
# options, the keys of Server.conf, and file names where a local file is
# asked for.

_corvane_admin()
{
    local cur prev words cword
    _init_completion || return

    local valued='--dir --admin --password-file --name --access --reason --days --polite'
    case $prev in
        --dir)
            _filedir -d
            return
            ;;
        --password-file)
            _filedir
            return
            ;;
        --access)
            COMPREPLY=($(compgen -W 'guest user admin' -- "$cur"))
            return
            ;;
        --admin | --name | --reason | --days | --polite)
            return
            ;;
    esac

    # The command and the words after it, past every option and its value.
    local i command="" args=()
    for ((i = 1; i < cword; i++)); do
        if [[ " $valued " == *" ${words[i]} "* ]]; then
            ((i++))
        elif [[ ${words[i]} != -* ]]; then
            if [[ -z $command ]]; then command=${words[i]}; else args+=("${words[i]}"); fi
        fi
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--dir --help --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'init account ban prefs config tls status who kick
                broadcast reload quit metrics' -- "$cur"))
        fi
        return
    fi

    # What the command takes: its options, and for its words in turn either
    # a list of verbs, "file", "folder" or nothing.
    local options="" positional=()
    case $command in
        init) options='--admin --password-file --no-guest' positional=(folder) ;;
        account)
            positional=('add modify delete show list')
            case ${args[0]-} in
                add) options='--name --password-file --access' ;;
                modify) options='--name --password-file --no-password --access' ;;
            esac
            ;;
        ban)
            positional=('list add remove enable disable temp')
            case ${args[0]-} in
                add) options=--reason ;;
                temp) positional+=('list lift') ;;
            esac
            ;;
        prefs) positional=('show set') ;;
        config)
            positional=('show set')
            if [[ ${args[0]-} == set ]]; then
                positional+=('tls.mode tls.certificate tls.key metrics.file metrics.interval web.enabled web.head-timeout')
                case ${args[1]-} in
                    tls.mode) positional+=('off on required') ;;
                    web.enabled) positional+=('true false') ;;
                    tls.certificate | tls.key | metrics.file) positional+=(file) ;;
                esac
            fi
            ;;
        tls)
            positional=('init show')
            [[ ${args[0]-} == init ]] && options='--name --days --force'
            ;;
        status | who) options=--json ;;
        kick) options='--ban --reason' ;;
        quit) options='--polite --now' ;;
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
    complete -F _corvane_admin corvane-admin
