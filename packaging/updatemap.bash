# bash completion for updatemap. The options, and which of them take an argument, are read from
# the program's own --help, so that a new option completes without a change here: its argument
# completes as a folder when the help names it DIR, as any file when it names it FILE, and as
# nothing otherwise. The scales after --picture-scale are named here, and configuration files
# (*.cfg) or folders complete for CONFIG until one is given.

# Sets _updatemap_options (every option) and _updatemap_arguments (each option that takes an
# argument, with the argument's name) from the help of the program $1.
_updatemap_read_help() {
    local line short long argument
    _updatemap_options=()
    _updatemap_arguments=()
    while IFS= read -r line; do
        # "  -o, --output-dir DIR  ...", "      --suffix SUFFIX   ...", "      --region X1,Y1,X2,Y2",
        # "  -b, --backup[=CONTROL]" (an argument that may be left out takes no word of its own)
        [[ $line =~ ^[[:space:]]+(-[[:alnum:]],[[:space:]]+)?(--[[:alnum:]-]+)(\[=[A-Z]+\])?(\ ([A-Z][^[:space:]]*))?([[:space:]]|$) ]] ||
            continue
        short=${BASH_REMATCH[1]%%,*}
        long=${BASH_REMATCH[2]}
        argument=${BASH_REMATCH[5]}
        _updatemap_options+=($short $long)
        if [[ -n $argument ]]; then
            [[ -n $short ]] && _updatemap_arguments+=("$short $argument")
            _updatemap_arguments+=("$long $argument")
        fi
    done < <("$1" --help 2>/dev/null)
}

# The name of the argument that option $1 takes, or nothing.
_updatemap_argument_of() {
    local entry
    for entry in "${_updatemap_arguments[@]}"; do
        [[ ${entry%% *} == "$1" ]] && printf '%s' "${entry#* }" && return
    done
}

_updatemap() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits "--picture=FILE" at "=", which COMP_WORDBREAKS usually holds.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    _updatemap_read_help "${COMP_WORDS[0]}"
    compopt +o filenames 2>/dev/null
    if [[ $prev == --picture-scale ]]; then
        mapfile -t COMPREPLY < <(compgen -W '1 2 4 8' -- "$cur")
        return
    fi
    case $(_updatemap_argument_of "$prev") in
    DIR)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
    FILE)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    ?*)
        COMPREPLY=()
        return
        ;;
    esac
    # What came before: "--" ends the options, and one CONFIG is all the program takes.
    local i word configs=0 options_end=0 argument=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == = ]]; then
            argument=1
        elif ((argument)); then
            argument=0
        elif ((options_end)) || [[ $word != -* ]]; then
            configs=$((configs + 1))
        elif [[ $word == -- ]]; then
            options_end=1
        elif [[ -n $(_updatemap_argument_of "$word") ]]; then
            argument=1
        fi
    done
    if ((!options_end)) && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${_updatemap_options[*]}" -- "$cur")
        return
    fi
    COMPREPLY=()
    ((configs == 0)) || return
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -X '!*.cfg' -- "$cur"; compgen -d -- "$cur")
}
complete -F _updatemap updatemap
