# Bash completion for trx: commands, /option names and the values of options with a small fixed
# set of values. Load it with "source trx-completion.bash" (or put it in
# ~/.local/share/bash-completion/completions/trx).

# Options that take a value end with "=".
_trx_options=(
  /cmd= /job= /to= /ini=
  /include= /exclude= /from_date= /to_date= /min_size= /max_size= /skip_empty_dir
  /srcfile= /srcfile_w=
  /speed= /auto_slow /low_io /bufsize= /disk_mode= /estimate
  /verify /verifyinfo /acl /stream /reparse /linkdest /recreate /wipe_del /overwrite_del
  /dlsvt= /time_allow=
  /max_delete= /max_delete_pct= /force_sync_empty
  /force_start /error_stop /no_exec /postproc= /no_ui /no_confirm_del /no_confirm_stop
  /auto_close /force_close /open_window /balloon /new /updated /upd_only /selfinfo
  /log /logfile= /filelog /json=
)
_trx_commands=(diff noexist_only update force_copy exist_diff exist_update sync sync_update
  move move_noexist delete verify verify_read verify_check test)

# An option is written "/name" or "--name".
_trx_lead() {
  if [[ $1 == --* ]]; then echo --; else echo /; fi
}

_trx_complete() {
  # The word as typed up to the cursor: bash may have split it at "=".
  local line=${COMP_LINE:0:COMP_POINT}
  local cur=${line##*[[:space:]]}
  local replies=() word
  local nospace=0 files=0
  case $cur in
    /*=* | --*=*)
      local name=${cur%%=*} value=${cur#*=}
      name=/${name#"$(_trx_lead "$cur")"}
      local values=()
      case ${name,,} in
        /cmd) values=("${_trx_commands[@]}") ;;
        /speed) values=(full autoslow suspend 9 8 7 6 5 4 3 2 1) ;;
        /disk_mode) values=(auto same diff) ;;
        /dlsvt) values=(none auto always) ;;
        /filelog | /log | /balloon) values=(true false) ;;
        /postproc) values=(false) ;;
        /to | /srcfile | /srcfile_w | /logfile | /json | /ini) files=1 ;;
      esac
      if ((files)); then
        mapfile -t replies < <(compgen -f -- "$value")
        replies=("${replies[@]/#/${cur%%=*}=}")
      else
        for word in "${values[@]}"; do
          [[ $word == "$value"* ]] && replies+=("${cur%%=*}=$word")
        done
      fi
      ;;
    /* | --*)
      local lead
      lead=$(_trx_lead "$cur")
      local typed=/${cur#"$lead"}
      for word in "${_trx_options[@]}"; do
        [[ ${word,,} == "${typed,,}"* ]] && replies+=("$lead${word#/}")
      done
      # A path such as /home is no option name.
      if ((${#replies[@]} == 0)); then
        files=1
        mapfile -t replies < <(compgen -f -- "$cur")
      fi
      ;;
    *)
      files=1
      mapfile -t replies < <(compgen -f -- "$cur")
      ;;
  esac
  ((${#replies[@]} == 1)) && [[ ${replies[0]} == *= ]] && nospace=1
  # Readline replaces only what follows the last "=" or ":" when these break words
  # (COMP_WORDBREAKS): hand back the rest of each reply.
  local breaks=""
  [[ $COMP_WORDBREAKS == *=* ]] && breaks+="="
  [[ $COMP_WORDBREAKS == *:* ]] && breaks+=":"
  if [[ -n $breaks && $cur == *["$breaks"]* ]]; then
    local prefix=${cur%"${cur##*["$breaks"]}"}
    replies=("${replies[@]#"$prefix"}")
  fi
  COMPREPLY=("${replies[@]}")
  ((nospace)) && compopt -o nospace 2>/dev/null
  ((files)) && compopt -o filenames 2>/dev/null
  return 0
}

complete -F _trx_complete trx
