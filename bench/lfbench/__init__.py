"""Lanternforge benchmark harness: workloads, php-fpm pools, load loop,
instruction counts and the results table. The entry point is bench/run."""
