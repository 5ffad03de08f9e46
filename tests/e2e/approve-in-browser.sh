#!/usr/bin/env bash
# Stands in for Chrome in the login tests: opens the verification page it is
# given, as a person would, and presses "Autorizar" for APPROVE_TENANT.
set -euo pipefail
url="$1"
page=$(curl -sS --cacert "$ARVENDO_CA_BUNDLE" "$url")
user_code=$(printf '%s' "$page" | sed -n 's/.*name="user_code" value="\([^"]*\)".*/\1/p' | head -n1)
form_token=$(printf '%s' "$page" | sed -n 's/.*name="form_token" value="\([^"]*\)".*/\1/p' | head -n1)
origin=$(printf '%s' "$url" | sed -E 's#^(https://[^/]+).*#\1#')
curl -sS --cacert "$ARVENDO_CA_BUNDLE" -o /dev/null \
  --data-urlencode "user_code=$user_code" --data-urlencode "form_token=$form_token" \
  --data-urlencode "tenant=${APPROVE_TENANT:-VORELIA}" --data-urlencode "decision=approve" \
  "$origin/oauth/local-agent/verify"
