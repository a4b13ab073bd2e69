#!/usr/bin/env bash
# Installs the npm packages of the HMI at the versions of the lock file
# (tests/web/browser: the client libraries of the demo operator site and the
# browser test's driver, which uses the system's chromium and downloads no
# browser), then copies the client libraries into demo/web_main, where the
# scheme pages load them. Neither folder's copies are committed.
set -euo pipefail
cd "$(dirname "$0")/.."

npm_dir=tests/web/browser
(cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error)

modules=$npm_dir/node_modules
site=demo/web_main
install -d "$site/js" "$site/css/images"
install -m 644 "$modules/jquery/dist/jquery.min.js" "$site/js/jquery.js"
install -m 644 "$modules/jquery-ui/dist/jquery-ui.min.js" "$site/js/jquery-ui.js"
install -m 644 "$modules/jquery-ui/dist/themes/base/jquery-ui.min.css" "$site/css/jquery-ui.css"
install -m 644 "$modules"/jquery-ui/dist/themes/base/images/* "$site/css/images/"
install -m 644 "$modules/angular/angular.min.js" "$site/js/angular.min.js"
install -m 644 "$modules/w2ui/w2ui-1.5.min.js" "$site/js/w2ui.js"
install -m 644 "$modules/w2ui/w2ui-1.5.min.css" "$site/css/w2ui.css"
install -m 644 "$modules/chart.js/dist/Chart.min.js" "$site/js/Chart.js"
