<?php
// Demo page: shows whether Lanternforge is loaded and the settings in force.
$settings = [
    'lanternforge.enable', 'lanternforge.optimizer', 'lanternforge.shm_size',
    'lanternforge.shm_max', 'lanternforge.shm_ttl', 'lanternforge.shm_prune_period',
    'lanternforge.debug', 'lanternforge.log_file', 'lanternforge.check_mtime',
    'lanternforge.shm_only', 'lanternforge.check_permission', 'lanternforge.allowed_admin_path',
    'lanternforge.cache_dir', 'lanternforge.filter',
];
$loaded = extension_loaded('Lanternforge');
function h($s) { return htmlspecialchars((string) $s, ENT_QUOTES); }
?>
<!doctype html>
<html>
<head><meta charset="utf-8"><title>Lanternforge</title>
<style>
body { font-family: sans-serif; margin: 2em; }
table { border-collapse: collapse; }
td, th { border: 1px solid #ccc; padding: 0.3em 0.8em; text-align: left; }
</style>
</head>
<body>
<h1>Lanternforge <?= $loaded ? h(LANTERNFORGE_VERSION) : '' ?></h1>
<p>PHP <?= h(PHP_VERSION) ?> (<?= h(PHP_SAPI) ?>), Lanternforge is
<strong><?= $loaded ? 'loaded' : 'not loaded' ?></strong>.</p>
<?php if ($loaded): ?>
<h2>Settings in force</h2>
<table>
<tr><th>Setting</th><th>Value</th></tr>
<?php foreach ($settings as $name): ?>
<tr><td><?= h($name) ?></td><td><?= h(var_export(ini_get($name), true)) ?></td></tr>
<?php endforeach; ?>
</table>
<h2>Cache state</h2>
<?php if (function_exists('lanternforge_info')): ?>
<pre><?= h(print_r(lanternforge_info(), true)) ?></pre>
<?php else: ?>
<p>This build does not report its cache state yet.</p>
<?php endif; ?>
<?php endif; ?>
</body>
</html>
