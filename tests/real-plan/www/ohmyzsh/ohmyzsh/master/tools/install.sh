#!/bin/sh
# orlavex-real-plan-installer: stands in for the Oh My Zsh installer in the real-plan
# proof. What the real one does at its core: it puts the framework into ~/.oh-my-zsh and
# a ~/.zshrc that loads it; only without --unattended does it change the login shell and
# start zsh, which a run from the tool must never ask for.
set -eu
unattended=no
for arg in "$@"; do
  case $arg in
    --unattended) unattended=yes ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done
if [ "$unattended" != yes ]; then
  echo "ohmyzsh stand-in: not --unattended: would change the login shell and start zsh" >&2
  exit 1
fi
command -v zsh >/dev/null || { echo "Zsh is not installed." >&2; exit 1; }
ZSH=${ZSH:-$HOME/.oh-my-zsh}
[ ! -e "$ZSH" ] || { echo "The \$ZSH folder already exists ($ZSH)." >&2; exit 1; }
mkdir -p "$ZSH/lib"
printf '%s\n' '# oh-my-zsh stand-in' 'ZSH_VERSION_STANDIN=1' >"$ZSH/oh-my-zsh.sh"
printf '%s\n' "export ZSH=\"$ZSH\"" 'source $ZSH/oh-my-zsh.sh' >"$HOME/.zshrc"
echo "Oh My Zsh stand-in is now installed (unattended)."
