// A value the components under test react to, for fakes that stand in for reactive state.
export function reactive<T>(initial: T): {value: T} {
  let value = $state.raw(initial);
  return {
    get value() {
      return value;
    },
    set value(next: T) {
      value = next;
    },
  };
}
