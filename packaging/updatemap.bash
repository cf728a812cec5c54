# bash completion for updatemap: its options, a folder after -o, a scale after --picture-scale,
# any file after --picture or --report, and configuration files (*.cfg) or folders for CONFIG, until one is
# given.

_updatemap() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits "--picture=FILE" at "=", which COMP_WORDBREAKS usually holds.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    compopt +o filenames 2>/dev/null
    case $prev in
    -o | --output-dir)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
    --picture | --report)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    --picture-scale)
        mapfile -t COMPREPLY < <(compgen -W '1 2 4 8' -- "$cur")
        return
        ;;
    --suffix | --map-size | --region)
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
        elif [[ $word =~ ^(-o|--output-dir|--suffix|--map-size|--region|--picture|--picture-scale|--report)$ ]]; then
            argument=1
        fi
    done
    if ((!options_end)) && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-o --output-dir -n --dry-run -b --backup --no-backup --suffix
            --map-size --region --picture --picture-scale --report -v --verbose -q --quiet --strict --no-sync
            -h --help -V --version' -- "$cur")
        return
    fi
    COMPREPLY=()
    ((configs == 0)) || return
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -X '!*.cfg' -- "$cur"; compgen -d -- "$cur")
}
complete -F _updatemap updatemap
