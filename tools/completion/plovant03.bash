# bash completion for plovant03
_plovant03() {
    local cur prev words cword
    _init_completion || return
    local commands="demo list info flash identify simulate"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        demo | list | info | flash | identify | simulate)
            command=${words[i]}
            break
            ;;
        esac
    done
    case $prev in
    --port)
        COMPREPLY=($(compgen -W "$(ls /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/hidraw* /dev/serial/by-id/* 2>/dev/null)" -- "$cur"))
        return
        ;;
    --interface)
        COMPREPLY=($(compgen -W "rs232 usb-serial hid" -- "$cur"))
        return
        ;;
    --log-level)
        COMPREPLY=($(compgen -W "0 1 2 3" -- "$cur"))
        return
        ;;
    --log | --settings | --scenario | --link)
        _filedir
        return
        ;;
    --baud | --retry)
        return
        ;;
    esac
    local options
    case $command in
    "") options="--help --version $commands" ;;
    flash) options="--port --all --interface --json --dry-run --force --retry --quiet -q --verbose -v --baud --yes -y --log --log-level --settings --help" ;;
    list) options="--probe --json --baud --help" ;;
    identify) options="--port --interface --baud --log --log-level --json --help" ;;
    info) options="--json --help" ;;
    simulate) options="--link --interface --scenario --help" ;;
    demo) options="--interface --log --log-level --trace --keep --help" ;;
    esac
    if [[ $cur == -* || -z $command ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        _filedir '@(moc|mocf)'
    fi
}
complete -F _plovant03 plovant03
