;; A tight integer loop: sums a mixing function over 30 million steps.
(module
  (func (export "run") (result i32)
    (local $i i32) (local $acc i32)
    (local.set $i (i32.const 30000000))
    (loop $l
      (local.set $acc (i32.add (i32.xor (local.get $acc) (local.get $i))
                               (i32.shl (local.get $i) (i32.const 3))))
      (local.set $i (i32.sub (local.get $i) (i32.const 1)))
      (br_if $l (local.get $i)))
    (local.get $acc)))
