"""Generates the class-heavy application workload, deterministically.

200 class files of about 135 lines each (typed properties and methods,
constants, docblocks; some implement extra interfaces, some use traits), a few
shared interfaces, traits and an abstract base, and an entry script index.php
that requires every file and calls compute() on one object of each class.
The entry script prints "classes-ok count=N sum=S"; expected_output() gives
the line the generated code must print, computed here from the same
generated constants, so a response can be checked exactly.

Usable on its own:  python3 bench/lfbench/classgen.py OUTDIR
"""
import os
import random
import sys

NUM_CLASSES = 200
NUM_MODULES = 10
SEED = 20240601
MODULUS = 1000003

INTERFACES = {
    "Identifiable": "    /** Returns a stable identifier of the object. */\n    public function id(): string;\n",
    "Computable": "    /** Folds the object's constants with a seed into an integer. */\n    public function compute(int $seed): int;\n",
    "Describable": "    /** Returns a one-line human-readable description. */\n    public function describe(): string;\n",
    "Exportable": "    /**\n     * Returns the object's state as plain data.\n     *\n     * @return array<string, mixed>\n     */\n    public function toArray(): array;\n",
}

BONUS_TRAITS = 3


def _plan():
    rnd = random.Random(SEED)
    plan = []
    for i in range(NUM_CLASSES):
        module = i % NUM_MODULES
        weight = rnd.randrange(1, 1000)
        factors = [rnd.randrange(1, 97) for _ in range(rnd.randrange(3, 7))]
        bonus_trait = rnd.randrange(BONUS_TRAITS) if rnd.random() < 0.4 else None
        extra = [name for name in ("Describable", "Exportable") if rnd.random() < 0.5]
        timestamps = rnd.random() < 0.3
        plan.append(dict(i=i, module=module, weight=weight, factors=factors,
                         bonus_trait=bonus_trait, extra=extra, timestamps=timestamps,
                         label=f"entity-{i:03d}", kind=rnd.choice(["alpha", "beta", "gamma", "delta"])))
    return plan


def _bonus(trait_index):
    return 0 if trait_index is None else trait_index * 11 + 3


def expected_output():
    """The exact line index.php prints."""
    total = 0
    for p in _plan():
        acc = p["weight"] + _bonus(p["bonus_trait"])
        for j, f in enumerate(p["factors"]):
            acc = (acc * 31 + f * (j + 1) + p["i"]) % MODULUS
        total += acc + acc % 7
    return f"classes-ok count={NUM_CLASSES} sum={total}\n"


def _class_source(p):
    i, ns = p["i"], f"Bench\\App\\Module{p['module']:02d}"
    name = f"Entity{i:03d}"
    implements = ["\\Bench\\App\\Contracts\\Computable"] + [f"\\Bench\\App\\Contracts\\{x}" for x in p["extra"]]
    uses = []
    if p["bonus_trait"] is not None:
        uses.append(f"\\Bench\\App\\Support\\HasBonus{p['bonus_trait']}")
    if p["timestamps"]:
        uses.append("\\Bench\\App\\Support\\HasTimestamps")
    factors = ", ".join(str(f) for f in p["factors"])
    L = []
    a = L.append
    a("<?php")
    a("")
    a("declare(strict_types=1);")
    a("")
    a(f"namespace {ns};")
    a("")
    a("use Bench\\App\\Support\\AbstractEntity;")
    a("use InvalidArgumentException;")
    a("")
    a("/**")
    a(f" * {name}: a generated domain object of kind \"{p['kind']}\".")
    a(" *")
    a(" * Holds a few typed properties, folds its constants into an integer in")
    a(" * compute() and can describe or export itself.")
    a(" */")
    a(f"final class {name} extends AbstractEntity implements {', '.join(implements)}")
    a("{")
    for u in uses:
        a(f"    use {u};")
    if uses:
        a("")
    a(f"    public const WEIGHT = {p['weight']};")
    a(f"    public const LABEL = '{p['label']}';")
    a(f"    public const KIND = '{p['kind']}';")
    a(f"    private const FACTORS = [{factors}];")
    a("    private const MAX_TAGS = 16;")
    a("")
    a("    /** Display name, set at construction. */")
    a("    private string $name;")
    a("")
    a("    /** @var list<string> Free-form tags, at most MAX_TAGS. */")
    a("    private array $tags = [];")
    a("")
    a("    /** Optional ratio used by describe(). */")
    a("    public ?float $ratio = null;")
    a("")
    a("    /** How many times compute() ran on this object. */")
    a("    protected int $runs = 0;")
    a("")
    a("    /**")
    a("     * @param string $name display name; must not be empty")
    a("     */")
    a("    public function __construct(string $name = self::LABEL)")
    a("    {")
    a("        if ($name === '') {")
    a("            throw new InvalidArgumentException('name must not be empty');")
    a("        }")
    a("        $this->name = $name;")
    a("    }")
    a("")
    a("    /** Builds an object from plain data, as produced by toArray(). */")
    a("    public static function fromArray(array $data): self")
    a("    {")
    a("        $o = new self((string) ($data['name'] ?? self::LABEL));")
    a("        foreach ((array) ($data['tags'] ?? []) as $tag) {")
    a("            $o->tag((string) $tag);")
    a("        }")
    a("        $o->ratio = isset($data['ratio']) ? (float) $data['ratio'] : null;")
    a("        return $o;")
    a("    }")
    a("")
    a("    public function getName(): string")
    a("    {")
    a("        return $this->name;")
    a("    }")
    a("")
    a("    public function withName(string $name): static")
    a("    {")
    a("        $copy = clone $this;")
    a("        $copy->name = $name;")
    a("        return $copy;")
    a("    }")
    a("")
    a("    /** Adds a tag once; returns false when the tag list is full. */")
    a("    public function tag(string $tag): bool")
    a("    {")
    a("        if (in_array($tag, $this->tags, true)) {")
    a("            return true;")
    a("        }")
    a("        if (count($this->tags) >= self::MAX_TAGS) {")
    a("            return false;")
    a("        }")
    a("        $this->tags[] = $tag;")
    a("        return true;")
    a("    }")
    a("")
    a("    /**")
    a("     * Folds WEIGHT, the bonus and FACTORS with $seed, modulo a prime.")
    a("     *")
    a("     * @param int $seed any non-negative integer")
    a("     * @return int a value in [0, 2 * modulus)")
    a("     */")
    a("    public function compute(int $seed): int")
    a("    {")
    a("        $acc = self::WEIGHT + $this->bonus();")
    a("        foreach (self::FACTORS as $i => $factor) {")
    a(f"            $acc = $this->mix($acc, $factor * ($i + 1) + $seed);")
    a("        }")
    a("        $this->runs++;")
    a("        $this->add('compute', $acc);")
    a("        return $acc + $this->total() % 7;")
    a("    }")
    a("")
    a("    private function mix(int $acc, int $value): int")
    a("    {")
    a(f"        return ($acc * 31 + $value) % {MODULUS};")
    a("    }")
    a("")
    a("    public function describe(): string")
    a("    {")
    a("        $ratio = $this->ratio === null ? 'none' : number_format($this->ratio, 2);")
    a("        return sprintf('%s (%s, %s) runs=%d ratio=%s', $this->name, self::KIND, $this->id(), $this->runs, $ratio);")
    a("    }")
    a("")
    a("    /** @return array<string, mixed> */")
    a("    public function toArray(): array")
    a("    {")
    a("        return [")
    a("            'name' => $this->name,")
    a("            'kind' => self::KIND,")
    a("            'tags' => $this->tags,")
    a("            'ratio' => $this->ratio,")
    a("            'runs' => $this->runs,")
    a("        ];")
    a("    }")
    a("")
    a("    /** Classifies the last computed value into a coarse band. */")
    a("    public function band(): string")
    a("    {")
    a("        $v = $this->total();")
    a("        return match (true) {")
    a("            $v < 1000 => 'low',")
    a("            $v < 100000 => 'mid',")
    a("            default => 'high',")
    a("        };")
    a("    }")
    a("")
    a("    public function id(): string")
    a("    {")
    a("        return self::LABEL . '#' . substr(md5($this->name), 0, 8);")
    a("    }")
    a("}")
    return "\n".join(L) + "\n"


def _support_sources():
    files = {}
    for name, body in INTERFACES.items():
        files[f"src/Contracts/{name}.php"] = (
            "<?php\n\ndeclare(strict_types=1);\n\nnamespace Bench\\App\\Contracts;\n\n"
            f"/** Generated contract {name}. */\ninterface {name}\n{{\n{body}}}\n")
    files["src/Support/AbstractEntity.php"] = """<?php

declare(strict_types=1);

namespace Bench\\App\\Support;

use Bench\\App\\Contracts\\Identifiable;

/** Shared state and helpers of every generated entity. */
abstract class AbstractEntity implements Identifiable
{
    /** @var array<string, int> */
    protected array $values = [];

    /** Extra amount folded into compute(); traits may override it. */
    public function bonus(): int
    {
        return 0;
    }

    public function add(string $key, int $value): void
    {
        $this->values[$key] = $value;
    }

    public function total(): int
    {
        return array_sum($this->values);
    }
}
"""
    for k in range(BONUS_TRAITS):
        files[f"src/Support/HasBonus{k}.php"] = (
            "<?php\n\ndeclare(strict_types=1);\n\nnamespace Bench\\App\\Support;\n\n"
            f"/** Adds a fixed bonus of {_bonus(k)} to compute(). */\ntrait HasBonus{k}\n{{\n"
            f"    public function bonus(): int\n    {{\n        return {_bonus(k)};\n    }}\n}}\n")
    files["src/Support/HasTimestamps.php"] = """<?php

declare(strict_types=1);

namespace Bench\\App\\Support;

/** Records when an object was last touched. */
trait HasTimestamps
{
    private ?int $touchedAt = null;

    public function touch(int $now): void
    {
        $this->touchedAt = $now;
    }

    public function touchedAt(): ?int
    {
        return $this->touchedAt;
    }
}
"""
    return files


def generate(outdir):
    """Writes the application under `outdir`; returns the entry script path."""
    files = _support_sources()
    plan = _plan()
    for p in plan:
        files[f"src/Module{p['module']:02d}/Entity{p['i']:03d}.php"] = _class_source(p)
    order = [f for f in files if "/Contracts/" in f] + [f for f in files if "/Support/" in f] + \
            [f"src/Module{p['module']:02d}/Entity{p['i']:03d}.php" for p in plan]
    entry = ["<?php", "", "declare(strict_types=1);", ""]
    entry += [f"require_once __DIR__ . '/{f}';" for f in order]
    entry += ["", "$classes = ["]
    entry += [f"    \\Bench\\App\\Module{p['module']:02d}\\Entity{p['i']:03d}::class," for p in plan]
    entry += ["];", "", "$sum = 0;", "$count = 0;",
              "foreach ($classes as $i => $class) {",
              "    $o = new $class();",
              "    $sum += $o->compute($i);",
              "    $count++;",
              "}",
              "echo \"classes-ok count={$count} sum={$sum}\\n\";", ""]
    files["index.php"] = "\n".join(entry)
    for rel, text in files.items():
        path = os.path.join(outdir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return os.path.join(outdir, "index.php")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: classgen.py OUTDIR")
    print(generate(sys.argv[1]))
