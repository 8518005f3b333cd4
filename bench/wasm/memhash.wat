;; Fills 1 MiB, copies it word by word and hashes the copy (FNV-1a over bytes).
(module
  (memory 32)
  (func (export "run") (result i32)
    (local $i i32) (local $h i32) (local $round i32)
    (loop $rounds
      (local.set $i (i32.const 0))
      (loop $fill
        (i32.store (local.get $i) (i32.mul (local.get $i) (i32.const 2654435761)))
        (local.set $i (i32.add (local.get $i) (i32.const 4)))
        (br_if $fill (i32.lt_u (local.get $i) (i32.const 1048576))))
      (local.set $i (i32.const 0))
      (loop $copy
        (i64.store (i32.add (local.get $i) (i32.const 1048576)) (i64.load (local.get $i)))
        (local.set $i (i32.add (local.get $i) (i32.const 8)))
        (br_if $copy (i32.lt_u (local.get $i) (i32.const 1048576))))
      (local.set $h (i32.const 2166136261))
      (local.set $i (i32.const 1048576))
      (loop $hash
        (local.set $h (i32.mul (i32.xor (local.get $h) (i32.load8_u (local.get $i)))
                               (i32.const 16777619)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $hash (i32.lt_u (local.get $i) (i32.const 2097152))))
      (local.set $round (i32.add (local.get $round) (i32.const 1)))
      (br_if $rounds (i32.lt_u (local.get $round) (i32.const 4))))
    (local.get $h)))
