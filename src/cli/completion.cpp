// Completion scripts for the shells. Each one calls the program back as
// "hvcli __complete <words typed so far> <word under the cursor>"; the answer is
// one candidate per line (a tab may separate a description) and a last line
// ":N", where N is a set of bits: 1 offer nothing, 2 no space after the
// inserted word, 4 never fall back to the shell's file names. 0 with no
// candidates leaves the word to the shell's file-name completion.
#include "cli/app.h"

namespace hv::cli {
namespace {

// Bash script: it passes the words between the program name and the cursor, then the current word.
// A failing call, an empty answer or a last line not starting with ':' offers nothing. Bit 1
// clears the reply and bit 2 sets nospace. With no candidates and neither bit 2 nor bit 4 set, it
// falls back to compgen file names. Each candidate keeps only the text before a tab, and one
// holding whitespace or a shell metacharacter is quoted with printf %q so it goes in as one word.
constexpr const char* kBash = R"BASH(# bash completion for hvcli
# Load it with:  source <(hvcli completion bash)
_hvcli_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local -a before=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local out
    out=$("${COMP_WORDS[0]}" __complete "${before[@]}" "$cur" 2>/dev/null) || return 0
    local -a lines=()
    mapfile -t lines <<< "$out"
    local n=${#lines[@]}
    (( n > 0 )) || return 0
    local last=${lines[n-1]}
    [[ $last == :* ]] || return 0
    local directive=${last#:}
    COMPREPLY=()
    (( directive & 1 )) && return 0
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    local i c
    for (( i = 0; i < n - 1; i++ )); do
        c=${lines[i]%%$'\t'*}
        [[ -n $c ]] && COMPREPLY+=("$c")
    done
    if (( ${#COMPREPLY[@]} == 0 && (directive & 6) == 0 )); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    if (( ${#COMPREPLY[@]} > 0 )); then
        for (( i = 0; i < ${#COMPREPLY[@]}; i++ )); do
            [[ ${COMPREPLY[i]} == *[[:space:]\'\"\\\$\&\;\|\<\>\(\)\`]* ]] && COMPREPLY[i]=$(printf '%q' "${COMPREPLY[i]}")
        done
    fi
    return 0
}
complete -F _hvcli_complete hvcli
)BASH";

// Zsh script: words 2 up to the one before the cursor are passed, as in bash. A line with a tab is
// shown as the candidate padded to 12 columns, then " -- " and its description. With no
// candidates, bit 2 or 4 stops the _files fallback. With bit 2, -S '' drops the trailing space and
// -U keeps case-insensitive matches that do not start with the typed text. The last test lets the
// file work both as an autoloaded function and when sourced.
constexpr const char* kZsh = R"ZSH(#compdef hvcli
# zsh completion for hvcli
# Load it with:  source <(hvcli completion zsh)   (after compinit)
_hvcli() {
    local cur=${words[CURRENT]}
    local -a before lines cands disp
    before=("${(@)words[2,CURRENT-1]}")
    local out
    out=$(${words[1]} __complete "${before[@]}" "$cur" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    (( ${#lines} > 0 )) || return 1
    local last=${lines[-1]}
    [[ $last == :* ]] || return 1
    local directive=${last#:}
    lines=("${(@)lines[1,-2]}")
    (( directive & 1 )) && return 1
    local line
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        cands+=("${line%%$'\t'*}")
        if [[ $line == *$'\t'* ]]; then
            disp+=("${(r:12:)${line%%$'\t'*}} -- ${line#*$'\t'}")
        else
            disp+=("${line}")
        fi
    done
    if (( ${#cands} == 0 )); then
        (( directive & 6 )) && return 1
        _files
        return
    fi
    local -a opts
    # Remote matches ignore case, so they may not start with the typed text.
    (( directive & 2 )) && opts+=(-S '' -U)
    compadd "${opts[@]}" -l -d disp -- "${cands[@]}"
}
if [[ "${funcstack[1]}" == "_hvcli" ]]; then
    _hvcli "$@"
else
    compdef _hvcli hvcli
fi
)ZSH";

// Fish script: commandline -opc gives the tokens before the cursor and -ct the current one, and
// the first token is the program called back. An odd directive offers nothing. With no candidates,
// bitand with 6 decides between nothing and __fish_complete_path. Candidate lines pass through
// unchanged, since fish itself reads a tab there as the start of a description.
constexpr const char* kFish = R"FISH(# fish completion for hvcli
# Load it with:  hvcli completion fish | source
function __hvcli_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program $tokens[1]
    set -e tokens[1]
    set -l out (command $program __complete $tokens "$current" 2>/dev/null)
    or return
    test (count $out) -ge 1; or return
    set -l last $out[-1]
    string match -q -r '^:[0-9]+$' -- $last; or return
    set -l directive (string sub -s 2 -- $last)
    set -e out[-1]
    test (math "$directive % 2") -eq 1; and return
    if test (count $out) -eq 0
        test (math "bitand($directive, 6)") -ne 0; and return
        __fish_complete_path "$current"
        return
    end
    printf '%s\n' $out
end
complete -c hvcli -f -a '(__hvcli_complete)'
)FISH";

// PowerShell script: the typed words are the elements starting before the cursor, and a partly
// typed word is among them, so it is dropped from the list before it is passed again as the
// current word. Returning '' offers nothing, for bit 1 or, with no candidates, bit 2 or 4. A bare
// return leaves the word to the shell's own completion. Text with whitespace or metacharacters is
// inserted in single quotes, with inner quotes doubled.
constexpr const char* kPowerShell = R"PS(# powershell completion for hvcli
# Load it with:  hvcli completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName 'hvcli' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $elements[0]
    $before = @()
    if ($elements.Count -gt 1) { $before = $elements[1..($elements.Count - 1)] }
    if ($wordToComplete -ne '' -and $before.Count -gt 0) {
        $before = @($before | Select-Object -First ($before.Count - 1))
    }
    $current = $wordToComplete
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') {
        # Older PowerShell drops empty arguments to programs.
        $current = '""'
    }
    $out = @(& $program __complete @before $current 2>$null)
    if ($out.Count -eq 0) { return }
    $last = $out[-1]
    if ($last -notmatch '^:(\d+)$') { return }
    $directive = [int]$Matches[1]
    $lines = @()
    if ($out.Count -gt 1) { $lines = $out[0..($out.Count - 2)] }
    if ($directive -band 1) { return '' }
    if ($lines.Count -eq 0) {
        if ($directive -band 6) { return '' }
        return
    }
    foreach ($line in $lines) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $text = $parts[0]
        $desc = if ($parts.Count -gt 1) { $parts[1] } else { $text }
        $insert = $text
        if ($text -match '[\s''"`$&|;(){}]') { $insert = "'" + ($text -replace "'", "''") + "'" }
        [System.Management.Automation.CompletionResult]::new($insert, $text, 'ParameterValue', $desc)
    }
}
)PS";

}  // namespace

// The match is exact and case-sensitive, so "Bash" or "pwsh" gives an empty string.
std::string CompletionScript(const std::string& shell) {
  if (shell == "bash") return kBash;
  if (shell == "zsh") return kZsh;
  if (shell == "fish") return kFish;
  if (shell == "powershell") return kPowerShell;
  return {};
}

}  // namespace hv::cli
